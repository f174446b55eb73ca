// Rows of one width kept as a byte a component, each dimension on a scale of
// its own: x[d] ~ lo[d] + step[d] * c[d]. A query's dot with a coded row is
// then an integer dot plus a constant of the query's, close enough to steer a
// graph walk over a quarter of the bytes; exact scores come from the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <immintrin.h>

namespace qv::vec {

class ByteCodes {
 public:
  ByteCodes() = default;
  // Scales fitted to the range of each dimension over `rows` (all `width`
  // wide and finite), each row taken times its entry of `scales`.
  ByteCodes(std::size_t width, std::span<const float* const> rows, std::span<const float> scales);

  std::size_t width() const noexcept { return lo_.size(); }

  // Codes `row` (width() wide) times `scale` into width() bytes at `out`,
  // zeros up to a whole block of 16 after them.
  void encode(const float* row, float scale, std::uint8_t* out) const noexcept;

  // A query prepared for distance(): its weights on the codes as int16.
  struct Query {
    std::vector<std::int16_t> weights;
    float scale = 0.0f;   // dot ~ offset + scale * sum(weights * codes)
    float offset = 0.0f;
    float norm = 0.0f;
    std::vector<float> scaled;  // room for prepare()
  };
  // `q` is width() wide; `norm` its kept norm.
  void prepare(Query& out, std::span<const float> q, float norm) const;

  // About the cosine distance 1 - dot / max(|q| |r|, 1e-12) from a prepared
  // query to a row coded at `codes` whose kept norm is `norm`.
  static float distance(const Query& q, const std::uint8_t* codes, float norm) noexcept;
  // The same for callers built for AVX2, inlined into them.
  __attribute__((target("avx2"))) static inline float distance_avx2(const Query& q, const std::uint8_t* codes,
                                                                     float norm) noexcept;

 private:
  std::vector<float> lo_, step_;
};

// Sixteen products of weights and bytes, summed in pairs into eight lanes.
__attribute__((target("avx2"))) inline __m256i code_madd16(const std::int16_t* w, const std::uint8_t* c) noexcept {
  const __m256i codes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  return _mm256_madd_epi16(codes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

// The exact sum of w[i] * c[i] over n (a multiple of 16) components; the
// weights' range keeps it within 32 bits.
__attribute__((target("avx2"))) inline std::int32_t code_dot_avx2(const std::int16_t* w, const std::uint8_t* c,
                                                                  std::size_t n) noexcept {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_epi32(a0, code_madd16(w + i, c + i));
    a1 = _mm256_add_epi32(a1, code_madd16(w + i + 16, c + i + 16));
  }
  if (i < n) a0 = _mm256_add_epi32(a0, code_madd16(w + i, c + i));
  const __m256i a = _mm256_add_epi32(a0, a1);
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
  return _mm_cvtsi128_si32(h);
}

__attribute__((target("avx2"))) inline float ByteCodes::distance_avx2(const Query& q, const std::uint8_t* codes,
                                                                      float norm) noexcept {
  const float dot = q.offset + q.scale * static_cast<float>(code_dot_avx2(q.weights.data(), codes, q.weights.size()));
  float p = q.norm * norm;
  if (!(p >= 1e-12f)) p = 1e-12f;
  return 1.0f - dot / p;
}

}  // namespace qv::vec
