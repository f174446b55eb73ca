#include "html/html.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "html/patterns.hpp"
#include "text/unicode.hpp"

namespace qv::html {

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

enum class TagKind { Block, Other, Unsure };

inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool ascii_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool non_ascii(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }

// What the block-tag patterns make of the tag text `t` ("<...>", one '>' at
// its end): a block tag's opening or closing form, another tag, or a case
// only the patterns can judge (non-ASCII where a name, a word boundary or a
// blank run is read: Unicode case folding and classes apply there).
TagKind classify_tag(std::string_view t, bool headings) {
  const std::size_t end = t.size() - 1;  // the '>'
  const bool closing = end > 1 && t[1] == '/';
  const std::size_t name = closing ? 2 : 1;
  if (name >= end) return TagKind::Other;
  // Most tags fail on their first letter.
  if (non_ascii(t[name])) return TagKind::Unsure;
  const char first = ascii_lower(t[name]);
  if (std::string_view("bpdlhtsa").find(first) == std::string_view::npos) return TagKind::Other;
  for (std::string_view tag : kBlockTags) {
    if (tag[0] != first) continue;
    if (!headings && tag.size() == 2 && tag[0] == 'h') continue;
    if (name + tag.size() > end) {
      for (std::size_t i = name; i < end; ++i)
        if (non_ascii(t[i])) return TagKind::Unsure;
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      if (non_ascii(t[name + i])) return TagKind::Unsure;
      same = ascii_lower(t[name + i]) == tag[i];
    }
    if (!same) continue;
    const std::size_t after = name + tag.size();
    if (!closing) {
      // "<tag\b[^>]*>": a word boundary after the name.
      if (after == end) return TagKind::Block;
      if (non_ascii(t[after])) return TagKind::Unsure;
      if (!ascii_word(t[after])) return TagKind::Block;
      continue;
    }
    // "</tag\s*>": only blanks up to the '>'.
    std::size_t i = after;
    for (; i < end; ++i) {
      const char c = t[i];
      if (non_ascii(c)) return TagKind::Unsure;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') break;
    }
    if (i == end) return TagKind::Block;
  }
  return TagKind::Other;
}

// The block-tag passes and the final any-tag pass ("<[^>]+>" to a space) in
// one scan. Each '<' runs to the next '>': when no other '<' lies between,
// that stretch is exactly one pattern's match and no replacement (which
// holds neither bracket) can form a new one, so the scan gives what the
// passes give one after another. A stretch holding more '<' is one any-tag
// match when none of its '<' can open a block tag. Anything else (and text
// that is not valid UTF-8, where the patterns cannot match across) returns
// false: the caller runs the passes themselves.
bool replace_tags_in_one_scan(std::string_view s, bool headings, std::string& out) {
  for (char c : s)
    if (non_ascii(c)) {
      if (!text::is_valid_utf8(s)) return false;
      break;
    }
  out.clear();
  out.reserve(s.size());
  std::size_t copied = 0;
  std::size_t lt = s.find('<');
  while (lt != std::string_view::npos) {
    const std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no '<' from here on closes
    std::size_t next = s.find('<', lt + 1);
    const char* with = nullptr;
    if (next > gt) {
      const TagKind kind = gt == lt + 1 ? TagKind::Other : classify_tag(s.substr(lt, gt - lt + 1), headings);
      if (kind == TagKind::Unsure) return false;
      if (gt > lt + 1) with = kind == TagKind::Block ? "\n" : " ";
    } else {
      // A block pattern from any of these '<' would run to this '>'.
      for (std::size_t at = lt; at < gt; at = s.find('<', at + 1))
        if (classify_tag(s.substr(at, gt + 1 - at), headings) != TagKind::Other) return false;
      with = " ";
      next = s.find('<', gt + 1);
    }
    if (with != nullptr) {
      out.append(s.substr(copied, lt - copied));
      out.append(with);
      copied = gt + 1;
    }
    lt = next;
  }
  out.append(s.substr(copied));
  return true;
}

// The block tags to line breaks, then every other tag to a space.
std::string replace_tags(std::string s, bool headings) {
  std::string out;
  if (replace_tags_in_one_scan(s, headings, out)) return out;
  for (const text::Regex& re : block_tag_patterns(headings)) s = replace_all(re, ">", s, "\n");
  return replace_all(patterns::any_tag, s, " ");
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
  return normalize_whitespace(replace_tags(std::move(s), true));
}

std::string html_section_to_text(std::string_view html) {
  std::string s = replace_all(patterns::script, html, " ");
  s = replace_all(patterns::style, s, " ");
  s = replace_all(patterns::comment, s, " ");
  return normalize_whitespace(decode_entities(replace_tags(std::move(s), false), false));
}

}  // namespace qv::html
