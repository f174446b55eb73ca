// The folder's processor kernels in one place: float dots with vec::dot's
// lanes (one row, or eight at once), integer dots of coded rows, and the
// codings of rows and queries, each in a plain and an AVX2 form (callers
// pick between them with cpu/kernels.hpp). Inline, so walks can inline them.
#pragma once

#include <algorithm>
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

// Cosine distances from `a` (n floats, kept norm `a_norm`) to up to eight
// rows of its width at once, with the bits of distance_of(dot_avx2(a, row,
// n), a_norm * norm): each row's lanes and tail as there, the closing adds
// and the division across the eight side by side. out[c] for c < m; rows
// given as null are not read and their out[c] means nothing.
QV_AVX2 inline void distances8_avx2(const float* a, std::size_t n, float a_norm, const float* const* rows,
                                    const float* row_norms, std::size_t m, float* out) noexcept {
  __m256 sums[8];
  alignas(32) float tail[8], norms[8];
  for (std::size_t c = 0; c < 8; ++c) {
    sums[c] = _mm256_setzero_ps();
    tail[c] = 0.0f;
    norms[c] = 1.0f;
    if (c >= m || rows[c] == nullptr) continue;
    norms[c] = row_norms[c];
    const Lanes l = lanes_avx2(a, rows[c], n);
    sums[c] = l.sum;
    tail[c] = l.tail;
  }
  __m256 cols[8];
  transpose8(sums, cols);
  const __m256 h0 = _mm256_add_ps(cols[0], cols[4]), h1 = _mm256_add_ps(cols[1], cols[5]);
  const __m256 h2 = _mm256_add_ps(cols[2], cols[6]), h3 = _mm256_add_ps(cols[3], cols[7]);
  const __m256 sum =
      _mm256_add_ps(_mm256_load_ps(tail), _mm256_add_ps(_mm256_add_ps(h0, h2), _mm256_add_ps(h1, h3)));
  const __m256 floor = _mm256_set1_ps(1e-12f);
  __m256 p = _mm256_mul_ps(_mm256_set1_ps(a_norm), _mm256_load_ps(norms));
  // Not >= the floor: below it, or not a number.
  p = _mm256_blendv_ps(p, floor, _mm256_cmp_ps(p, floor, _CMP_NGE_UQ));
  const __m256 d = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(sum, p));
  alignas(32) float all[8];
  _mm256_store_ps(all, d);
  for (std::size_t c = 0; c < m; ++c) out[c] = all[c];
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

// Byte codes of a row times `scale` on per-dimension scales:
// out[d] = round((row[d] * scale - lo[d]) / step[d]) within 0-255, 0 where
// a dimension has no step.
inline void byte_code(const float* row, float scale, const float* lo, const float* step, std::uint8_t* out,
                      std::size_t w) noexcept {
  for (std::size_t d = 0; d < w; ++d) {
    const float c = step[d] > 0.0f ? std::nearbyint((row[d] * scale - lo[d]) / step[d]) : 0.0f;
    out[d] = static_cast<std::uint8_t>(std::clamp(c, 0.0f, 255.0f));
  }
}

// A query on the byte codes' scales, per lane of eight: offset += q * lo,
// scaled = q * step, most = max |scaled|; the lanes then folded in one
// order, so every tier gives the same bits.
struct Scaled {
  float offset, most;
};

// Both tiers' end: the components past the last whole block of eight into
// the first lanes, then the lanes folded in order.
inline Scaled scale_tail(const float* q, const float* lo, const float* step, float* scaled, std::size_t d,
                         std::size_t w, float (&off)[8], float (&top)[8]) noexcept {
  for (std::size_t j = 0; d < w; ++d, ++j) {
    off[j] += q[d] * lo[d];
    scaled[d] = q[d] * step[d];
    top[j] = std::max(top[j], std::fabs(scaled[d]));
  }
  Scaled r{0.0f, 0.0f};
  for (std::size_t j = 0; j < 8; ++j) {
    r.offset += off[j];
    r.most = std::max(r.most, top[j]);
  }
  return r;
}

inline Scaled scale_query(const float* q, const float* lo, const float* step, float* scaled,
                          std::size_t w) noexcept {
  float off[8] = {}, top[8] = {};
  std::size_t d = 0;
  for (; d + 8 <= w; d += 8)
    for (std::size_t j = 0; j < 8; ++j) {
      off[j] += q[d + j] * lo[d + j];
      scaled[d + j] = q[d + j] * step[d + j];
      top[j] = std::max(top[j], std::fabs(scaled[d + j]));
    }
  return scale_tail(q, lo, step, scaled, d, w, off, top);
}

QV_AVX2 inline Scaled scale_query_avx2(const float* q, const float* lo, const float* step, float* scaled,
                                       std::size_t w) noexcept {
  __m256 off = _mm256_setzero_ps(), top = _mm256_setzero_ps();
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  std::size_t d = 0;
  for (; d + 8 <= w; d += 8) {
    const __m256 x = _mm256_loadu_ps(q + d);
    off = _mm256_add_ps(off, _mm256_mul_ps(x, _mm256_loadu_ps(lo + d)));
    const __m256 y = _mm256_mul_ps(x, _mm256_loadu_ps(step + d));
    _mm256_storeu_ps(scaled + d, y);
    top = _mm256_max_ps(top, _mm256_and_ps(y, abs_mask));
  }
  alignas(32) float offs[8], tops[8];
  _mm256_store_ps(offs, off);
  _mm256_store_ps(tops, top);
  return scale_tail(q, lo, step, scaled, d, w, offs, tops);
}

// The query's int16 weights: scaled * inverse rounded by truncating
// x + copysign(0.5, x), as the vector form does.
inline void quantize(const float* scaled, float inverse, std::int16_t* out, std::size_t w) noexcept {
  for (std::size_t d = 0; d < w; ++d) {
    const float x = scaled[d] * inverse;
    out[d] = static_cast<std::int16_t>(x + std::copysign(0.5f, x));
  }
}

QV_AVX2 inline void quantize_avx2(const float* scaled, float inverse, std::int16_t* out, std::size_t w) noexcept {
  const __m256 inv = _mm256_set1_ps(inverse);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  std::size_t d = 0;
  for (; d + 16 <= w; d += 16) {
    __m256 a = _mm256_mul_ps(_mm256_loadu_ps(scaled + d), inv);
    __m256 b = _mm256_mul_ps(_mm256_loadu_ps(scaled + d + 8), inv);
    a = _mm256_add_ps(a, _mm256_or_ps(half, _mm256_and_ps(a, sign)));
    b = _mm256_add_ps(b, _mm256_or_ps(half, _mm256_and_ps(b, sign)));
    const __m256i packed = _mm256_packs_epi32(_mm256_cvttps_epi32(a), _mm256_cvttps_epi32(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + d), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  quantize(scaled + d, inverse, out + d, w - d);
}

// One component of scale_code: its code into codes[i], its squared
// residual returned.
template <class Int>
inline double scale_code_one(const float* v, std::size_t i, double scale, double inverse, double top,
                             Int* codes) noexcept {
  const double x = static_cast<double>(v[i]) * inverse;
  const double c = std::clamp(static_cast<double>(static_cast<std::int32_t>(x + (x < 0 ? -0.5 : 0.5))), -top, top);
  codes[i] = static_cast<Int>(c);
  const double r = static_cast<double>(v[i]) - scale * c;
  return r * r;
}

inline double fold_lanes(const double lanes[8]) noexcept {
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// Codes v[0, n) on one `scale` (its inverse given) as integers of at most
// `top`, rounded half away from zero; returns the squared distance from v
// to the coded vector. Eight lanes in blocks of eight, folded in one fixed
// order, the rest added in order: every tier gives the same bits. Products
// of a float and a small integer are exact in double, so it is measured on
// the coded vector exactly as the coarse bounds see it.
template <class Int>
inline double scale_code(const float* v, std::size_t n, double scale, double inverse, double top,
                         Int* codes) noexcept {
  double lanes[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (std::size_t j = 0; j < 8; ++j) lanes[j] += scale_code_one(v, k + j, scale, inverse, top, codes);
  double residual = fold_lanes(lanes);
  for (; k < n; ++k) residual += scale_code_one(v, k, scale, inverse, top, codes);
  return residual;
}

// Four components of scale_code: rounded half away from zero and clamped
// as there; returns the integers, adds the squared residuals to acc.
QV_AVX2 inline __m128i scale_code_four_avx2(__m128 f, __m256d scale, __m256d inverse, __m256d top,
                                            __m256d& acc) noexcept {
  const __m256d e = _mm256_cvtps_pd(f);
  const __m256d x = _mm256_mul_pd(e, inverse);
  const __m256d away = _mm256_or_pd(_mm256_set1_pd(0.5), _mm256_and_pd(x, _mm256_set1_pd(-0.0)));
  __m256d c = _mm256_round_pd(_mm256_add_pd(x, away), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  c = _mm256_min_pd(_mm256_max_pd(c, _mm256_sub_pd(_mm256_setzero_pd(), top)), top);
  const __m256d r = _mm256_sub_pd(e, _mm256_mul_pd(scale, c));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(r, r));
  return _mm256_cvtpd_epi32(c);
}

template <class Int>
QV_AVX2 inline double scale_code_avx2(const float* v, std::size_t n, double scale, double inverse, double top,
                                      Int* codes) noexcept {
  const __m256d sc = _mm256_set1_pd(scale), inv = _mm256_set1_pd(inverse), most = _mm256_set1_pd(top);
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i a = scale_code_four_avx2(_mm_loadu_ps(v + k), sc, inv, most, acc0);
    const __m128i b = scale_code_four_avx2(_mm_loadu_ps(v + k + 4), sc, inv, most, acc1);
    const __m128i words = _mm_packs_epi32(a, b);
    if constexpr (sizeof(Int) == 1)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + k), _mm_packs_epi16(words, words));
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + k), words);
  }
  alignas(32) double lanes[8];
  _mm256_store_pd(lanes, acc0);
  _mm256_store_pd(lanes + 4, acc1);
  double residual = fold_lanes(lanes);
  for (; k < n; ++k) residual += scale_code_one(v, k, scale, inverse, top, codes);
  return residual;
}

}  // namespace qv::vec::kernels
