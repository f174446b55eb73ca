// Rows of one width kept as a byte a component, each dimension on a scale of
// its own: x[d] ~ lo[d] + step[d] * c[d]. A query's dot with a coded row is
// then an integer dot plus a constant of the query's, close enough to steer a
// graph walk over a quarter of the bytes; exact scores come from the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vec/kernels.hpp"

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
  // Each tier's form, inlined into callers that picked it.
  QV_AVX2 static inline float distance_avx2(const Query& q, const std::uint8_t* codes, float norm) noexcept;
  static inline float distance_plain(const Query& q, const std::uint8_t* codes, float norm) noexcept;
  // Either form's distance from its integer dot of weights and codes.
  static inline float from_code_dot(const Query& q, float code_dot, float norm) noexcept;

 private:
  std::vector<float> lo_, step_;
};

// The distance from the integer dot of a query's weights with a row's codes.
inline float ByteCodes::from_code_dot(const Query& q, float code_dot, float norm) noexcept {
  const float dot = q.offset + q.scale * code_dot;
  float p = q.norm * norm;
  if (!(p >= 1e-12f)) p = 1e-12f;
  return 1.0f - dot / p;
}

// The weights' range keeps the sum within 32 bits.
QV_AVX2 inline float ByteCodes::distance_avx2(const Query& q, const std::uint8_t* codes, float norm) noexcept {
  return from_code_dot(
      q, static_cast<float>(kernels::code_dot_avx2<std::int32_t>(q.weights.data(), codes, q.weights.size())), norm);
}

inline float ByteCodes::distance_plain(const Query& q, const std::uint8_t* codes, float norm) noexcept {
  return from_code_dot(q, static_cast<float>(kernels::code_dot(q.weights.data(), codes, q.weights.size())), norm);
}

}  // namespace qv::vec
