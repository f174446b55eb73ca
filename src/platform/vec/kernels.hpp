// The folder's processor kernels in one place: float dots with vec::dot's
// lanes and integer dots of coded rows, each in a plain and an AVX2 form
// (cpu/kernels.hpp picks between them). Inline, so walks can inline them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <immintrin.h>

#include "cpu/kernels.hpp"

namespace qv::vec::kernels {

// The cosine distance from a dot and the product of two norms; a product
// below the floor or not a number counts as the floor.
inline float distance_of(float dot, float root_product) noexcept {
  constexpr float kFloor = 1e-12f;
  if (std::isnan(root_product) || root_product < kFloor) root_product = kFloor;
  return 1.0f - dot / root_product;
}

// vec::dot's lanes in AVX2: four registers of eight over whole blocks of 32
// (then blocks of 8 into the first), each product rounded before its add
// (no fused multiply-add), the rest summed in order as the tail; the
// registers folded pairwise.
struct Lanes {
  __m256 sum;  // (r0 + r1) + (r2 + r3)
  float tail;
};

QV_AVX2 inline Lanes lanes_avx2(const float* a, const float* b, std::size_t n) noexcept {
  __m256 r0 = _mm256_setzero_ps(), r1 = _mm256_setzero_ps(), r2 = _mm256_setzero_ps(), r3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    r0 = _mm256_add_ps(r0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    r1 = _mm256_add_ps(r1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    r2 = _mm256_add_ps(r2, _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    r3 = _mm256_add_ps(r3, _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  for (; i + 8 <= n; i += 8) r0 = _mm256_add_ps(r0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return Lanes{_mm256_add_ps(_mm256_add_ps(r0, r1), _mm256_add_ps(r2, r3)), tail};
}

// vec::dot's closing sum: lane j with lane j + 4, then (0 + 2) + (1 + 3),
// and the tail before it all.
QV_AVX2 inline float dot_avx2(const float* a, const float* b, std::size_t n) noexcept {
  const Lanes l = lanes_avx2(a, b, n);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(l.sum), _mm256_extractf128_ps(l.sum, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return l.tail + _mm_cvtss_f32(h);
}

// Eight columns of an 8 x 8 block: out[j][c] = rows[c][j].
QV_AVX2 inline void transpose8(const __m256 (&r)[8], __m256 (&out)[8]) noexcept {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  out[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  out[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  out[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  out[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  out[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  out[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  out[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  out[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Integer dots of int16 weights with codes of one byte (signed for the
// coarse rows, unsigned for the byte codes): exact sums.
template <class Code>
inline std::int64_t code_dot(const std::int16_t* w, const Code* c, std::size_t n) noexcept {
  std::int64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += std::int32_t{w[i]} * std::int32_t{c[i]};
  return s;
}

// Sixteen products of weights and codes, summed in pairs into eight lanes.
template <class Code>
QV_AVX2 inline __m256i code_madd16(const std::int16_t* w, const Code* c) noexcept {
  static_assert(sizeof(Code) == 1);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
  if constexpr (std::is_signed_v<Code>)
    return _mm256_madd_epi16(_mm256_cvtepi8_epi16(bytes), weights);
  else
    return _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), weights);
}

// code_dot in AVX2, in two accumulators over blocks of 32, then blocks of
// 16. `Sum` std::int64_t: any n up to 2^13 (each 32-bit lane stays clear of
// overflow), the tail summed in order. `Sum` std::int32_t: n a multiple of
// 16 and weights small enough that the whole sum fits in 32 bits.
template <class Sum, class Code>
QV_AVX2 inline Sum code_dot_avx2(const std::int16_t* w, const Code* c, std::size_t n) noexcept {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_epi32(a0, code_madd16(w + i, c + i));
    a1 = _mm256_add_epi32(a1, code_madd16(w + i + 16, c + i + 16));
  }
  for (; i + 16 <= n; i += 16) a0 = _mm256_add_epi32(a0, code_madd16(w + i, c + i));
  // A lane of both together holds as many pairs as one accumulator would.
  const __m256i lanes = _mm256_add_epi32(a0, a1);
  if constexpr (std::is_same_v<Sum, std::int64_t>) {
    const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes)),
                                          _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1)));
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    std::int64_t s = _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
    for (; i < n; ++i) s += std::int32_t{w[i]} * std::int32_t{c[i]};
    return s;
  } else {
    static_assert(std::is_same_v<Sum, std::int32_t>);
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
    return _mm_cvtsi128_si32(h);
  }
}

}  // namespace qv::vec::kernels
