// Word-at-a-time test used by every JSON string scanner (reader, writer,
// cache keys): eight bytes are loaded into one word and checked together.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::json {

// The high bit of each of the 8 bytes of `w` that is '"', '\\' or below 0x20:
// a byte a JSON string can neither hold raw nor skip past. Zero exactly when
// there is none, and the lowest bit set always marks the first such byte
// (borrows only spill into bytes above one that already matches).
constexpr std::uint64_t escape_mask8(std::uint64_t w) noexcept {
  constexpr std::uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  const std::uint64_t q = w ^ (k01 * '"');
  const std::uint64_t b = w ^ (k01 * '\\');
  return (((q - k01) & ~q) | ((b - k01) & ~b) | ((w - k01 * 0x20) & ~w)) & k80;
}

constexpr bool needs_escape8(std::uint64_t w) noexcept { return escape_mask8(w) != 0; }

// True when one of the 8 bytes of `w` is 0x80 or above (part of a multi-byte
// UTF-8 sequence, or invalid).
constexpr bool has_high8(std::uint64_t w) noexcept { return (w & 0x8080808080808080ull) != 0; }

#if defined(__SSE2__)
// The 16 bytes at `p` at once: bit k of `special` set when byte k is one
// escape_mask8 marks, bit k of `high` when byte k is 0x80 or above.
struct Marks16 {
  unsigned special, high;
};
inline Marks16 marks16(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned "below 0x20": the byte is its own minimum with 0x1F.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                   control);
  return {static_cast<unsigned>(_mm_movemask_epi8(bad)), static_cast<unsigned>(_mm_movemask_epi8(v))};
}
#endif

}  // namespace qv::json
