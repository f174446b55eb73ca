// What the PDF reader's parts share: the page failure, the bounded growth of
// a text, and the limits that hold for every page. Free of qpdf's types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "loaders/pdf_reader.hpp"

class QPDFObjectHandle;

namespace qv::loaders::pdf {

// A page whose text cannot be told: never an empty page.
struct PageFailure {
  std::string why;
};

// The longest target a character map may give one code, in UTF-16 bytes
// (character maps themselves allow no more).
inline constexpr std::size_t kMaxMapTarget = 512;
// Codes one font's map may hold: a font has at most 65,536 glyphs.
inline constexpr std::size_t kMaxMapCodes = std::size_t{1} << 17;

// Makes room for `extra` more bytes in `s`, never letting its capacity pass
// `limit` (a doubling string would reserve twice the limit and hold the old
// and the new copy at once); false when the bytes would pass the limit.
inline bool make_room(std::string& s, std::size_t extra, std::size_t limit) {
  if (extra > limit || s.size() > limit - extra) return false;
  const std::size_t need = s.size() + extra;
  if (need <= s.capacity()) return true;
  // A fresh string reserves exactly what it is asked for.
  std::string grown;
  grown.reserve(std::min(limit, std::max(need, s.capacity() * 2)));
  grown.append(s);
  s.swap(grown);
  return true;
}

inline void append_within(std::string& s, std::string_view more, std::size_t limit, const char* why) {
  if (!make_room(s, more.size(), limit)) throw PageFailure{why};
  s.append(more);
}

// The decoded data of one stream, held to kPdfStreamLimit; undecodable,
// unknown-filter or oversized data fails the page rather than passing raw
// bytes on as content.
std::string decode_stream(const QPDFObjectHandle& stream);
// The same, appended to `data`, which is held to kPdfStreamLimit as a whole.
void decode_stream_into(const QPDFObjectHandle& stream, std::string& data);

inline double finite_or_zero(double v) { return std::isfinite(v) && std::fabs(v) < 1e6 ? v : 0.0; }

}  // namespace qv::loaders::pdf
