#include "loaders/html_to_markdown.hpp"

#include <fmt/format.h>

#include "html/html.hpp"
#include "html/patterns.hpp"
#include "html/tags.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

using namespace qv::html;

namespace {

using text::Match;

std::string join_words(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip a run of white space.
    while (i < s.size()) {
      const auto d = text::decode_utf8(s, i);
      if (!text::is_white_space(d.cp)) break;
      i += d.size;
    }
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size()) {
      const auto d = text::decode_utf8(s, i);
      if (text::is_white_space(d.cp)) break;
      i += d.size;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string placeholder(std::size_t n) { return fmt::format("{}PRE_BLOCK_{}{}", '\0', n, '\0'); }

// Every placeholder of block `first` or later becomes its block, in one scan.
// Replacing block by block in list order would also reach placeholders that
// an earlier block's own text holds, so a block's text is expanded the same
// way for the blocks after it. On the page (`own_lines`) a block always
// stands on lines of its own with a blank line before and after: a fence
// that shares a line with text (a list item's, a heading's) does not close,
// and everything after it would read as code.
std::string put_blocks_back(std::string_view s, const std::vector<std::string>& blocks, std::size_t first,
                            bool own_lines) {
  constexpr std::string_view kTag = "PRE_BLOCK_";
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (std::size_t at; (at = s.find('\0', from)) != std::string_view::npos;) {
    std::size_t n = 0, k = at + 1 + kTag.size();
    bool ok = s.substr(at + 1).starts_with(kTag) && k < s.size() && s[k] >= '0' && s[k] <= '9' &&
              !(s[k] == '0' && k + 1 < s.size() && s[k + 1] != '\0');
    for (; ok && k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
      n = n * 10 + static_cast<std::size_t>(s[k] - '0');
      if (n >= blocks.size()) ok = false;
    }
    ok = ok && k < s.size() && s[k] == '\0' && n >= first;
    if (!ok) {
      out.append(s, from, at + 1 - from);
      from = at + 1;
      continue;
    }
    out.append(s, from, at - from);
    from = k + 1;
    if (own_lines && !out.empty() && out.back() != '\n') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      out += "\n\n";
    }
    out += put_blocks_back(blocks[n], blocks, n + 1, false);
    if (own_lines && from < s.size() && s[from] != '\n') {
      while (from < s.size() && (s[from] == ' ' || s[from] == '\t')) ++from;
      if (from < s.size() && s[from] != '\n') out += "\n\n";
    }
  }
  out.append(s, from, std::string_view::npos);
  return out;
}

// Code of one pre element: the inner code element's text when it has one.
std::string code_block(std::string_view inner) {
  std::string_view t = text::trim_start(inner);
  std::string_view code = inner;
  if (t.starts_with("<code")) {
    const std::size_t gt = t.find('>');
    if (gt != std::string_view::npos) {
      const std::string_view after = t.substr(gt + 1);
      // Last "</code>", ASCII case ignored.
      std::size_t last = std::string_view::npos;
      for (std::size_t i = 0; i + 7 <= after.size(); ++i) {
        bool eq = true;
        constexpr std::string_view kClose = "</code>";
        for (std::size_t k = 0; k < 7 && eq; ++k) {
          char c = after[i + k];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          eq = c == kClose[k];
        }
        if (eq) last = i;
      }
      if (last != std::string_view::npos) code = after.substr(0, last);
    }
  }
  std::string decoded = decode_html_entities(code);
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  while (!decoded.empty() && decoded.back() == ' ') decoded.pop_back();
  return fmt::format("```\n{}\n```", decoded);
}

// Items of one list. An item ends at its first closing tag; an item that no
// closing tag follows ends at the next item or the end of the list.
std::string render_list_items(std::string_view inner, bool ordered) {
  std::string out = "\n\n";
  std::int32_t counter = 1;
  std::size_t pos = 0;
  // Once no closing tag lies ahead, none lies ahead of any later item either.
  bool closes_ahead = true;
  const Finder opens(patterns::md_li_open, inner), closes(patterns::md_li_close, inner);
  while (auto open = opens.find(pos)) {
    std::string_view body;
    std::optional<Match> close;
    if (closes_ahead) {
      close = closes.find(open->end());
      closes_ahead = close.has_value();
    }
    if (close) {
      body = inner.substr(open->end(), close->start() - open->end());
      pos = close->end();
    } else {
      auto next = opens.find(open->end());
      const std::size_t end = next ? next->start() : inner.size();
      body = inner.substr(open->end(), end - open->end());
      pos = end;
    }
    const std::string item = clean_inline_text(body);
    if (!item.empty()) {
      if (ordered) {
        out += fmt::format("{}. {}\n", counter, item);
        ++counter;
      } else {
        out += fmt::format("- {}\n", item);
      }
    }
    if (pos >= inner.size()) break;
  }
  out += "\n";
  return out;
}

std::string quotation(std::string_view inner) {
  const std::string t = trimmed(inner);
  std::string joined;
  bool first = true;
  for (std::string_view line : split_lines(t)) {
    if (!first) joined.push_back('\n');
    first = false;
    const std::string_view l = text::trim(line);
    if (!l.empty()) {
      joined += "> ";
      joined.append(l);
    }
  }
  return fmt::format("\n\n{}\n\n", joined);
}

std::string first_group(const FixedPattern& p, std::string_view s) {
  auto m = find_first(p, s);
  return m ? std::string(m->str(s, 1)) : std::string();
}

// Every remaining tag goes. One that ends a cell leaves a blank, one that
// ends a row or a block a line break, unless the text already has one there,
// so no two words touch that stood apart on the page.
std::string drop_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for_each_match(patterns::any_tag, s, [&](const Match& m) {
    out.append(s.substr(copied, m.start() - copied));
    copied = m.end();
    const Separator sep = separator_of(m.str(s, 0));
    const char last = out.empty() ? '\n' : out.back();
    if (sep == Separator::Blank && last != ' ' && last != '\t' && last != '\n') out.push_back(' ');
    if (sep == Separator::LineBreak && last != '\n') out.push_back('\n');
  });
  out.append(s.substr(copied));
  return out;
}

// An attribute's value decoded by the attribute rules and escaped again, so
// that the tag removal cannot take a decoded '<' for markup and the decoding
// of the whole text gives the value back unchanged.
std::string attribute_value(std::string_view raw) {
  const std::string decoded = decode_html_attribute(raw);
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string clean_inline_text(std::string_view s) { return join_words(replace_all(patterns::any_tag, s, "")); }

std::optional<std::string> extract_html_title(std::string_view html) {
  auto m = find_first(patterns::title, html);
  if (!m) return std::nullopt;
  return decode_html_entities(join_words(m->str(html, 1)));
}

std::string html_to_markdown(std::string_view html, bool strip_boilerplate) {
  std::string s = replace_all(patterns::script, html, "");
  replace_all_in_place(patterns::style, s, "");
  replace_all_in_place(patterns::comment, s, "");
  if (strip_boilerplate) {
    for (const FixedPattern* p : {&patterns::nav, &patterns::header, &patterns::footer, &patterns::aside}) {
      replace_all_in_place(*p, s, "");
    }
  }
  std::vector<std::string> blocks;
  replace_all_with_in_place(patterns::md_pre, s, [&](const Match& m, std::string_view subj) {
    blocks.push_back(code_block(m.str(subj, 1)));
    return fmt::format("\n\n{}\n\n", placeholder(blocks.size() - 1));
  });
  for (int level = 1; level <= 6; ++level) {
    replace_all_with_in_place(patterns::md_heading[level - 1], s, [level](const Match& m, std::string_view subj) {
      return fmt::format("\n\n{} {}\n\n", std::string(static_cast<std::size_t>(level), '#'),
                         trimmed(clean_inline_text(m.str(subj, 1))));
    });
  }
  replace_all_with_in_place(patterns::md_ol, s,
                       [](const Match& m, std::string_view subj) { return render_list_items(m.str(subj, 1), true); });
  replace_all_with_in_place(patterns::md_ul, s,
                       [](const Match& m, std::string_view subj) { return render_list_items(m.str(subj, 1), false); });
  replace_all_with_in_place(patterns::md_bold, s, [](const Match& m, std::string_view subj) {
    return fmt::format("**{}**", text::trim(m.str(subj, 1)));
  });
  replace_all_with_in_place(patterns::md_italic, s, [](const Match& m, std::string_view subj) {
    return fmt::format("*{}*", text::trim(m.str(subj, 1)));
  });
  replace_all_with_in_place(patterns::md_code, s,
                       [](const Match& m, std::string_view subj) { return fmt::format("`{}`", m.str(subj, 1)); });
  replace_all_with_in_place(patterns::md_link, s, [](const Match& m, std::string_view subj) {
    const std::string href = attribute_value(m.str(subj, 1));
    std::string label = trimmed(clean_inline_text(m.str(subj, 2)));
    if (label.empty()) label = href;
    return fmt::format("[{}]({})", label, href);
  });
  replace_all_with_in_place(patterns::md_img, s, [](const Match& m, std::string_view subj) {
    const std::string_view attrs = m.str(subj, 1);
    return fmt::format("![{}]({})", attribute_value(first_group(patterns::md_img_alt, attrs)),
                       attribute_value(first_group(patterns::md_img_src, attrs)));
  });
  replace_all_with_in_place(patterns::md_blockquote, s,
                       [](const Match& m, std::string_view subj) { return quotation(m.str(subj, 1)); });
  replace_all_in_place(patterns::md_hr, s, "\n\n---\n\n");
  replace_all_in_place(patterns::md_br, s, "\\\n");
  replace_all_in_place(patterns::md_p_open, s, "\n\n");
  replace_all_in_place(patterns::md_p_close, s, "\n\n");
  replace_all_in_place(patterns::md_div, s, "\n");
  replace_all_in_place(patterns::md_span, s, "");
  replace_all_in_place(patterns::title, s, "");
  s = drop_tags(s);
  s = decode_html_entities(s);
  // Runs of blanks, then line ends trimmed, then at most one empty line.
  s = tidy_lines(s, false);
  s = put_blocks_back(s, blocks, 0, true);
  return trimmed(s);
}

core::Document HtmlToMarkdownTransformer::transform_document(core::Document doc) const {
  const std::optional<std::string> title = extract_html_title(doc.content);
  core::Document out;
  out.content = html_to_markdown(doc.content, strip_boilerplate_);
  out.id = std::move(doc.id);
  if (keep_metadata_) out.metadata = std::move(doc.metadata);
  if (title && !title->empty()) out.metadata["title"] = *title;
  return out;
}

std::vector<core::Document> HtmlToMarkdownTransformer::transform(std::vector<core::Document> docs) const {
  for (core::Document& d : docs) d = transform_document(std::move(d));
  return docs;
}

}  // namespace qv::loaders
