#include "loaders/html.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "loaders/patterns.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

namespace {

constexpr std::array<std::string_view, 13> kBlockTags = {"br", "p",  "div", "li", "h1",      "h2",     "h3",
                                                         "h4", "h5", "h6",  "tr", "section", "article"};

// Opening and closing pattern per block tag, in tag order; built once. The
// section form leaves the headings out.
const std::vector<text::Regex>& block_tag_patterns(bool headings = true) {
  static const auto build = [](bool with_headings) {
    std::vector<text::Regex> out;
    for (std::string_view tag : kBlockTags) {
      if (!with_headings && tag.size() == 2 && tag[0] == 'h') continue;
      out.emplace_back(fmt::format("(?i)<{}\\b[^>]*>", tag));
      out.emplace_back(fmt::format("(?i)</{}\\s*>", tag));
    }
    return out;
  };
  static const std::vector<text::Regex> all = build(true), sections = build(false);
  return headings ? all : sections;
}

// "[ \t]{2,}" -> " ".
std::string collapse_blanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\t') {
      std::size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (j - i >= 2) {
        out.push_back(' ');
      } else {
        out.push_back(s[i]);
      }
      i = j;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// "\n{3,}" -> "\n\n".
std::string limit_blank_lines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\n') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] == '\n') ++j;
      out.append(j - i >= 3 ? 2 : j - i, '\n');
      i = j;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

namespace {

// Reads a decimal or hex number of at most 32 bits; nullopt on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view digits, unsigned base) {
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                                                                   : unsigned(c - 'A' + 10);
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string tidy_lines(std::string_view input, bool trim_line_starts) {
  const std::string collapsed = collapse_blanks(input);
  std::string joined;
  joined.reserve(collapsed.size());
  bool first = true;
  for (std::string_view line : split_lines(collapsed)) {
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(trim_line_starts ? text::trim(line) : text::trim_end(line));
  }
  return limit_blank_lines(joined);
}

std::string normalize_whitespace(std::string_view input) { return std::string(text::trim(tidy_lines(input, true))); }

namespace {

std::string decode_entities(std::string_view s, bool numeric) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    i = amp;
    const std::string_view rest = s.substr(amp);
    bool done = false;
    for (const auto& [ref, ch] : kNamed) {
      if (rest.starts_with(ref)) {
        out.append(ch);
        i += ref.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    if (numeric && rest.size() > 3 && rest[1] == '#') {
      const bool hex = rest[2] == 'x';
      std::size_t j = hex ? 3 : 2;
      const std::size_t digits_start = j;
      while (j < rest.size() && (hex ? is_hex(rest[j]) : (rest[j] >= '0' && rest[j] <= '9'))) ++j;
      if (j > digits_start && j < rest.size() && rest[j] == ';') {
        const auto v = parse_u32(rest.substr(digits_start, j - digits_start), hex ? 16 : 10);
        if (v && *v <= 0x10FFFF && (*v < 0xD800 || *v > 0xDFFF)) {
          text::append_utf8(out, static_cast<char32_t>(*v));
        } else {
          out.append(rest.substr(0, j + 1));
        }
        i += j + 1;
        continue;
      }
    }
    out.push_back('&');
    ++i;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::string decode_html_entities(std::string_view s) { return decode_entities(s, true); }

std::string html_to_text(std::string_view html, bool drop_boilerplate) {
  std::string s = replace_all(patterns::script, html, " ");
  s = replace_all(patterns::style, s, " ");
  s = replace_all(patterns::comment, s, " ");
  if (drop_boilerplate) {
    for (const FixedPattern* p : {&patterns::nav, &patterns::header, &patterns::footer, &patterns::aside}) {
      s = replace_all(*p, s, " ");
    }
  }
  for (const text::Regex& re : block_tag_patterns()) s = replace_all(re, ">", s, "\n");
  s = replace_all(patterns::any_tag, s, " ");
  return normalize_whitespace(s);
}

std::string html_section_to_text(std::string_view html) {
  std::string s = replace_all(patterns::script, html, " ");
  s = replace_all(patterns::style, s, " ");
  s = replace_all(patterns::comment, s, " ");
  for (const text::Regex& re : block_tag_patterns(false)) s = replace_all(re, ">", s, "\n");
  s = replace_all(patterns::any_tag, s, " ");
  return normalize_whitespace(decode_entities(s, false));
}

}  // namespace qv::loaders
