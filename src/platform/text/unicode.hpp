// Unicode and UTF-8 helpers (ICU underneath). All offsets are byte offsets
// into UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// ---- Character properties ----
// White_Space property. The set is small and stable, so it is spelled out:
// the tokenizing loops call this once per code point.
constexpr bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}
bool is_alphabetic(char32_t c);   // Alphabetic property
bool is_numeric(char32_t c);      // general category Nd, Nl or No
bool is_alphanumeric(char32_t c); // alphabetic or numeric
bool is_lowercase(char32_t c);    // Lowercase property
bool is_uppercase(char32_t c);    // Uppercase property
bool is_control(char32_t c);      // general category Cc
bool is_punctuation_or_symbol(char32_t c);  // general category P* or S*
bool is_space_separator(char32_t c);        // general category Zs

// ---- UTF-8 ----
struct Decoded {
  char32_t cp;       // kReplacementChar when invalid
  std::size_t size;  // bytes consumed (>= 1 unless at the end)
  bool valid;
};
// Decodes the code point at byte `pos` (pos < s.size()). An invalid sequence
// consumes its maximal valid prefix (at least one byte) and yields U+FFFD.
Decoded decode_utf8(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);  // surrogates and > 0x10FFFF become U+FFFD
std::string encode_utf8(char32_t cp);

// Where UTF-8 validation stopped: `valid_up_to` bytes are valid; `error_len`
// is the length of the invalid sequence there, or 0 when the input ends
// inside a sequence.
struct Utf8Error {
  std::size_t valid_up_to;
  std::size_t error_len;
  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
};
std::optional<Utf8Error> validate_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return !validate_utf8(s).has_value(); }
// Invalid sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view s);

// Number of code points (an invalid byte counts as one).
std::size_t char_count(std::string_view s);
std::vector<char32_t> code_points(std::string_view s);
std::string from_code_points(const std::vector<char32_t>& cps);
// Byte offset of the n-th code point (s.size() when n >= char_count(s)).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);
// The largest code-point boundary <= i (i clamped to s.size()).
std::size_t floor_char_boundary(std::string_view s, std::size_t i);
bool is_char_boundary(std::string_view s, std::size_t i);

// Between double quotes, with backslash, double quote, NUL, tab, CR and LF
// escaped as \\, \", \0, \t, \r, \n, and controls, format and private-use
// characters, surrogates, unassigned code points, separators other than the
// blank and combining marks as \u{hex}; everything else unchanged.
std::string quoted(std::string_view s);

// Trimming of White_Space characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ---- Case mapping and normalisation (full mappings, locale independent) ----
std::string to_lower(std::string_view s);  // e.g. "İ" -> "i̇", "ΑΣ" -> "ας"
// Appends to_lower(s) to `out` (final sigma decided within `s` alone).
void append_lower(std::string& out, std::string_view s);
std::string to_upper(std::string_view s);  // e.g. "ß" -> "SS"
// ASCII letters only; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// The ASCII upper-case letters among eight bytes, all below 0x80, lowered at
// once: no byte sum carries into its neighbour.
constexpr std::uint64_t ascii_lower_word(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t ge_a = w + ones * (0x80 - 'A');
  const std::uint64_t gt_z = w + ones * (0x80 - 'Z' - 1);
  return w | (((ge_a ^ gt_z) & (ones * 0x80)) >> 2);
}
std::string ascii_upper(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfd(std::string_view s);
std::string nfkd(std::string_view s);

// ---- Bidirectional text (UAX #9) ----
// Whether the text holds a strong right-to-left character (Hebrew, Arabic...).
bool has_strong_rtl(std::string_view s);
// One line given in display order, left to right, as it reads: in logical
// order (the inverse of the bidi algorithm, numbers kept left to right).
std::string visual_to_logical(std::string_view line);

// ---- Segmentation (UAX #29 rules, no dictionary) ----
// Boundaries as byte offsets, ascending, starting with 0 and ending with
// s.size() (just {0} for empty text).
std::vector<std::size_t> word_boundaries(std::string_view s);
std::vector<std::size_t> sentence_boundaries(std::string_view s);
std::vector<std::size_t> grapheme_boundaries(std::string_view s);
// The word segments that hold at least one alphanumeric character.
std::vector<std::string_view> words(std::string_view s);
// The text split at the sentence boundaries (each piece keeps its trailing
// spaces and terminators).
std::vector<std::string_view> sentences(std::string_view s);

}  // namespace qv::text
