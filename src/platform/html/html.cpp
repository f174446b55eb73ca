#include "html/html.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// White_Space for the ASCII bytes, read once from the Unicode table so the
// per-line trimming needs no property lookup until it meets a non-ASCII byte.
struct AsciiSpace {
  bool of[128];
  AsciiSpace() {
    for (char32_t c = 0; c < 128; ++c) of[c] = text::is_white_space(c);
  }
  bool operator()(char c) const noexcept { return !non_ascii(c) && of[static_cast<unsigned char>(c)]; }
};

inline bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Copies [p, end) to `o` with every run of two or more spaces and tabs as
// one space; returns the end of what was written. Sixteen bytes go at a time
// while no blank among them is followed by another. `o` never runs ahead of
// `p`, so a buffer as long as the input holds each sixteen-byte store.
char* copy_collapsing_blanks(const char* p, const char* end, char* o) noexcept {
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 17) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), here);
      const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
      const __m128i blanks_here = _mm_or_si128(_mm_cmpeq_epi8(here, space), _mm_cmpeq_epi8(here, tab));
      const __m128i blanks_next = _mm_or_si128(_mm_cmpeq_epi8(next, space), _mm_cmpeq_epi8(next, tab));
      const auto pairs = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(blanks_here, blanks_next)));
      if (pairs == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const auto k = static_cast<std::size_t>(__builtin_ctz(pairs));  // the first run of two
      p += k;
      o += k;
    } else
#endif
    if (!blank(*p) || end - p == 1 || !blank(p[1])) {
      *o++ = *p++;
      continue;
    }
    // A run of at least two blanks starts at p.
    p += 2;
    while (p < end && blank(*p)) ++p;
    *o++ = ' ';
  }
  return o;
}

}  // namespace

// One pass: each line is trimmed where it lies, its blank runs collapsed as
// it is copied, and a line break is written only while fewer than two end
// the output, which keeps at most one empty line in a row.
std::string tidy_lines(std::string_view input, bool trim_line_starts) {
  static const AsciiSpace ascii_space;
  std::string out(input.size(), '\0');
  char* const base = out.data();
  char* o = base;
  int breaks_at_end = 0;
  bool first = true;
  const char* const data = input.data();
  std::size_t start = 0;
  while (start < input.size()) {
    const void* hit = std::memchr(data + start, '\n', input.size() - start);
    const std::size_t nl = hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - data)
                                          : input.size();
    std::size_t b = start, e = nl;
    if (trim_line_starts) {
      while (b < e && ascii_space(data[b])) ++b;
      if (b < e && non_ascii(data[b])) b = e - text::trim_start(input.substr(b, e - b)).size();
    }
    while (e > b && ascii_space(data[e - 1])) --e;
    if (e > b && non_ascii(data[e - 1])) e = b + text::trim_end(input.substr(b, e - b)).size();
    if (!first && breaks_at_end < 2) {
      *o++ = '\n';
      ++breaks_at_end;
    }
    first = false;
    if (b < e) {
      o = copy_collapsing_blanks(data + b, data + e, o);
      breaks_at_end = 0;
    }
    if (hit == nullptr) break;
    start = nl + 1;
  }
  out.resize(static_cast<std::size_t>(o - base));
  return out;
}

std::string normalize_whitespace(std::string_view input) {
  std::string s = tidy_lines(input, true);
  const std::string_view kept = text::trim(s);
  if (kept.size() != s.size()) {
    const auto from = static_cast<std::size_t>(kept.data() - s.data());
    s.erase(from + kept.size());
    s.erase(0, from);
  }
  return s;
}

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
  replace_all_in_place(patterns::style, s, " ");
  replace_all_in_place(patterns::comment, s, " ");
  if (drop_boilerplate) {
    for (const FixedPattern* p : {&patterns::nav, &patterns::header, &patterns::footer, &patterns::aside}) {
      replace_all_in_place(*p, s, " ");
    }
  }
  return normalize_whitespace(replace_tags(std::move(s), true));
}

std::string html_section_to_text(std::string_view html) {
  std::string s = replace_all(patterns::script, html, " ");
  replace_all_in_place(patterns::style, s, " ");
  replace_all_in_place(patterns::comment, s, " ");
  return normalize_whitespace(decode_entities(replace_tags(std::move(s), false), false));
}

}  // namespace qv::html
