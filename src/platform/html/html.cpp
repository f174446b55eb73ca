#include "html/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "html/patterns.hpp"
#include "html/tags.hpp"
#include "text/unicode.hpp"

namespace qv::html {

namespace {

enum class TagKind { Block, Other, Unsure };

inline bool non_ascii(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }

// What the line-break patterns make of the tag text `t` ("<...>", one '>'
// at its end): a line-break tag, another tag (a cell's blank is the space
// every other tag becomes here), or a case only the patterns can judge.
TagKind classify_tag(std::string_view t, bool headings) {
  const std::optional<Separator> sep = quick_separator_of(t, headings);
  if (!sep) return TagKind::Unsure;
  return *sep == Separator::LineBreak ? TagKind::Block : TagKind::Other;
}

// Whether the '<' at `at` opens a tag: a letter, '/', '!' or '?' follows it.
inline bool opens_tag(std::string_view s, std::size_t at) noexcept {
  if (at + 1 >= s.size()) return false;
  const char c = s[at + 1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

// The two letters outside ASCII that the patterns' case-insensitive match
// takes for ASCII ones: U+017F (long s, for "s") and U+212A (Kelvin sign,
// for "k"). A tag opened by one only the patterns can judge.
inline bool folds_to_ascii_letter(std::string_view s, std::size_t at) noexcept {
  const std::string_view rest = s.substr(at);
  return rest.starts_with("\xc5\xbf") || rest.starts_with("\xe2\x84\xaa");
}

// The block-tag passes and the final any-tag pass (a tag to a space) in one
// scan. Each '<' that opens a tag runs to the next '>': when no other '<'
// lies between, that stretch is exactly one pattern's match and no
// replacement (which holds neither bracket) can form a new one, so the scan
// gives what the passes give one after another. A stretch holding more '<'
// is one any-tag match when none of its '<' can open a block tag. Anything
// else (and text that is not valid UTF-8, where the patterns cannot match
// across) returns false: the caller runs the passes themselves.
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
    if (!opens_tag(s, lt)) {
      if (folds_to_ascii_letter(s, lt + 1)) return false;
      lt = s.find('<', lt + 1);
      continue;
    }
    const std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no '<' from here on closes
    std::size_t next = s.find('<', lt + 1);
    const char* with;
    if (next > gt) {
      const TagKind kind = classify_tag(s.substr(lt, gt - lt + 1), headings);
      if (kind == TagKind::Unsure) return false;
      with = kind == TagKind::Block ? "\n" : " ";
    } else {
      // A block pattern from any of these '<' would run to this '>'.
      for (std::size_t at = lt; at < gt; at = s.find('<', at + 1))
        if (classify_tag(s.substr(at, gt + 1 - at), headings) != TagKind::Other) return false;
      with = " ";
      next = s.find('<', gt + 1);
    }
    out.append(s.substr(copied, lt - copied));
    out.append(with);
    copied = gt + 1;
    lt = next;
  }
  out.append(s.substr(copied));
  return true;
}

// The block tags to line breaks, then every other tag to a space.
std::string replace_tags(std::string s, bool headings) {
  std::string out;
  if (replace_tags_in_one_scan(s, headings, out)) return out;
  const std::span<const SeparatingTag> rows = separating_tags();
  const std::span<const std::array<text::Regex, 2>> forms = tag_patterns();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].separator != Separator::LineBreak || (!headings && is_heading(rows[k].name))) continue;
    for (const text::Regex& re : forms[k]) s = replace_all(re, ">", s, "\n");
  }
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

struct NamedReference {
  std::string_view name;  // as written after the ampersand
  std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "html/entities.inc"
};
constexpr std::size_t kLongestName = 32;
constexpr std::size_t kLongestLegacyName = 6;

constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kNamedReferences); ++i)
    if (!(kNamedReferences[i - 1].name < kNamedReferences[i].name)) return false;
  return true;
}
static_assert(sorted_by_name(), "the named references are searched by halving");

// Where the names of each first byte start in the table: a lookup halves
// only the rows of its first letter.
constexpr auto kFirstRow = [] {
  std::array<std::uint16_t, 257> first{};
  std::size_t row = 0;
  for (std::size_t c = 0; c < 256; ++c) {
    first[c] = static_cast<std::uint16_t>(row);
    while (row < std::size(kNamedReferences) && static_cast<unsigned char>(kNamedReferences[row].name[0]) == c) ++row;
  }
  first[256] = static_cast<std::uint16_t>(row);
  return first;
}();

const NamedReference* find_named(std::string_view name) {
  const auto c = static_cast<unsigned char>(name[0]);
  const NamedReference* const begin = kNamedReferences + kFirstRow[c];
  const NamedReference* const end = kNamedReferences + kFirstRow[c + 1];
  const auto* at = std::lower_bound(begin, end, name,
                                    [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return at != end && at->name == name ? at : nullptr;
}

inline bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

enum class References { SixNames, Text, Attribute };

// The named reference that `rest` (from its '&') opens: the longest name of
// the table that it starts with, as HTML5 reads one. A legacy name without
// its semicolon counts in text; in an attribute value it stays as written
// when a '=' or a letter or digit follows. Sets `used` to the bytes read.
const NamedReference* named_reference(std::string_view rest, References mode, std::size_t& used) {
  std::size_t n = 1;
  while (n < rest.size() && n <= kLongestName && ascii_alnum(rest[n])) ++n;
  if (n == 1) return nullptr;
  if (n < rest.size() && rest[n] == ';') {
    if (const NamedReference* r = find_named(rest.substr(1, n))) {
      used = n + 1;
      return r;
    }
  }
  for (std::size_t k = std::min(n - 1, kLongestLegacyName); k >= 2; --k) {
    const NamedReference* r = find_named(rest.substr(1, k));
    if (r == nullptr) continue;
    if (mode == References::Attribute && 1 + k < rest.size() && (rest[1 + k] == '=' || ascii_alnum(rest[1 + k])))
      return nullptr;
    used = 1 + k;
    return r;
  }
  return nullptr;
}

std::string decode_entities(std::string_view s, References mode) {
  static constexpr std::pair<std::string_view, std::string_view> kSix[] = {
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
    if (mode == References::SixNames) {
      bool done = false;
      for (const auto& [ref, ch] : kSix) {
        if (rest.starts_with(ref)) {
          out.append(ch);
          i += ref.size();
          done = true;
          break;
        }
      }
      if (!done) {
        out.push_back('&');
        ++i;
      }
      continue;
    }
    if (rest.size() > 3 && rest[1] == '#') {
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
    std::size_t used = 0;
    if (const NamedReference* r = named_reference(rest, mode, used)) {
      // A no-break space comes out as a plain one, which the white-space
      // tidying after the decoding treats as a blank.
      out.append(r->name.starts_with("nbsp") ? std::string_view(" ") : r->text);
      i += used;
      continue;
    }
    out.push_back('&');
    ++i;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::string decode_html_entities(std::string_view s) { return decode_entities(s, References::Text); }

std::string decode_html_attribute(std::string_view s) { return decode_entities(s, References::Attribute); }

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
  return normalize_whitespace(decode_entities(replace_tags(std::move(s), false), References::SixNames));
}

}  // namespace qv::html
