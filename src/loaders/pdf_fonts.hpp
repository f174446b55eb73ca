// Fonts as text extraction needs them: what each code reads as, and how far
// each glyph advances. Free of qpdf's types (the loading from a font's
// dictionary is declared against a forward-declared handle).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class QPDFObjectHandle;

namespace qv::loaders::pdf {

// A one-byte code in WinAnsi, the reading of text in no known font.
char32_t win_ansi(unsigned char c);

// Advance widths by code range, for a Type 0 font's /W.
struct WidthRange {
  std::uint32_t first, last;
  double width;
};

// Codes lo..hi mapped to `first` (UTF-16BE) for lo, its last byte counting
// up from there.
struct MapRange {
  std::uint32_t lo, hi;
  std::string first;
};

struct Font {
  bool two_byte = false;
  std::map<std::uint32_t, std::string> to_unicode;
  std::vector<MapRange> map_ranges;  // sorted by lo once the map is read
  bool ranges_overlap = false;
  char32_t simple[256] = {};
  bool has_simple = false;
  // Advances in text space per unit of font size; unknown when false, and
  // then only positioning operators tell where words part.
  bool widths_known = false;
  double simple_widths[256] = {};
  std::vector<WidthRange> cid_widths;  // sorted by first
  double default_width = 1.0;
  // The width of the font's space glyph, 0 when it has none.
  double space_width = 0;
  // A one-byte font's text by code, as append gives it.
  std::vector<std::string> simple_text;

  std::uint32_t code_at(std::string_view bytes, std::size_t i) const {
    std::uint32_t code = static_cast<unsigned char>(bytes[i]);
    if (two_byte) code = (code << 8) | static_cast<unsigned char>(bytes[i + 1]);
    return code;
  }

  double width(std::uint32_t code) const {
    if (!two_byte) return code < 256 ? simple_widths[code] : 0;
    auto it = std::upper_bound(cid_widths.begin(), cid_widths.end(), code,
                               [](std::uint32_t c, const WidthRange& r) { return c < r.first; });
    if (it != cid_widths.begin() && code <= std::prev(it)->last) return std::prev(it)->width;
    return default_width;
  }

  void sort_ranges();
  const MapRange* range_of(std::uint32_t code) const;
  // Appends the text of `code`, holding `out` to `limit`.
  void append(std::string& out, std::uint32_t code, std::size_t limit) const;
};

// The font a font dictionary describes; a character map past the bounds
// fails the page (PageFailure).
Font load_font(const QPDFObjectHandle& dict);

}  // namespace qv::loaders::pdf
