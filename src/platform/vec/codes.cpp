#include "vec/codes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <immintrin.h>

namespace qv::vec {
namespace {

// Codes and weights are padded to whole blocks of 16 (zero weights), so the
// kernel has no tail.
constexpr std::size_t kBlock = 16;

std::size_t padded(std::size_t width) noexcept { return (width + kBlock - 1) / kBlock * kBlock; }

}  // namespace

ByteCodes::ByteCodes(std::size_t width, std::span<const float* const> rows, std::span<const float> scales)
    : lo_(width, std::numeric_limits<float>::infinity()), step_(width, 0.0f) {
  std::vector<float> hi(width, -std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t d = 0; d < width; ++d) {
      const float x = rows[i][d] * scales[i];
      lo_[d] = std::min(lo_[d], x);
      hi[d] = std::max(hi[d], x);
    }
  for (std::size_t d = 0; d < width; ++d) {
    if (!(hi[d] > lo_[d])) {
      if (!(lo_[d] <= hi[d])) lo_[d] = 0.0f;  // no rows
      continue;
    }
    step_[d] = static_cast<float>((static_cast<double>(hi[d]) - lo_[d]) / 255.0);
  }
}

void ByteCodes::encode(const float* row, float scale, std::uint8_t* out) const noexcept {
  const std::size_t w = width();
  for (std::size_t d = 0; d < w; ++d) {
    const float step = step_[d];
    const float c = step > 0.0f ? std::nearbyint((row[d] * scale - lo_[d]) / step) : 0.0f;
    out[d] = static_cast<std::uint8_t>(std::clamp(c, 0.0f, 255.0f));
  }
  std::fill(out + w, out + padded(w), std::uint8_t{0});
}

namespace {

// Per lane of eight: offset += q * lo, scaled = q * step, most = max |scaled|;
// the lanes then folded in one order, so every CPU gets the same bits.
struct Scaled {
  float offset, most;
};

Scaled scale_plain(const float* q, const float* lo, const float* step, float* scaled, std::size_t w) noexcept {
  float off[8] = {}, top[8] = {};
  std::size_t d = 0;
  for (; d + 8 <= w; d += 8)
    for (std::size_t j = 0; j < 8; ++j) {
      off[j] += q[d + j] * lo[d + j];
      scaled[d + j] = q[d + j] * step[d + j];
      top[j] = std::max(top[j], std::fabs(scaled[d + j]));
    }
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

QV_AVX2 Scaled scale_avx2(const float* q, const float* lo, const float* step, float* scaled,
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
  for (std::size_t j = 0; d < w; ++d, ++j) {
    offs[j] += q[d] * lo[d];
    scaled[d] = q[d] * step[d];
    tops[j] = std::max(tops[j], std::fabs(scaled[d]));
  }
  Scaled r{0.0f, 0.0f};
  for (std::size_t j = 0; j < 8; ++j) {
    r.offset += offs[j];
    r.most = std::max(r.most, tops[j]);
  }
  return r;
}

// Rounds scaled * inverse to an integer by truncating x + copysign(0.5, x),
// as the vector form does.
void quantize_plain(const float* scaled, float inverse, std::int16_t* out, std::size_t w) noexcept {
  for (std::size_t d = 0; d < w; ++d) {
    const float x = scaled[d] * inverse;
    out[d] = static_cast<std::int16_t>(x + std::copysign(0.5f, x));
  }
}

QV_AVX2 void quantize_avx2(const float* scaled, float inverse, std::int16_t* out,
                          std::size_t w) noexcept {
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
  quantize_plain(scaled + d, inverse, out + d, w - d);
}

using Scale = Scaled (*)(const float*, const float*, const float*, float*, std::size_t) noexcept;
const Scale scale = cpu::pick<Scale>(&scale_avx2, &scale_plain);
using Quantize = void (*)(const float*, float, std::int16_t*, std::size_t) noexcept;
const Quantize quantize = cpu::pick<Quantize>(&quantize_avx2, &quantize_plain);

float code_distance_plain(const ByteCodes::Query& q, const std::uint8_t* codes, float norm) noexcept {
  return ByteCodes::from_code_dot(
      q, static_cast<float>(kernels::code_dot(q.weights.data(), codes, q.weights.size())), norm);
}

QV_AVX2 float code_distance_avx2(const ByteCodes::Query& q, const std::uint8_t* codes, float norm) noexcept {
  return ByteCodes::distance_avx2(q, codes, norm);
}

using Distance = float (*)(const ByteCodes::Query&, const std::uint8_t*, float) noexcept;
const Distance code_distance = cpu::pick<Distance>(&code_distance_avx2, &code_distance_plain);

}  // namespace

void ByteCodes::prepare(Query& out, std::span<const float> q, float norm) const {
  const std::size_t w = width(), n = padded(w);
  out.norm = norm;
  out.weights.assign(n, 0);
  out.scaled.resize(w);
  const Scaled s = scale(q.data(), lo_.data(), step_.data(), out.scaled.data(), w);
  out.offset = s.offset;
  // The kernel sums n products of a weight and a byte in 32 bits: the
  // weights' range keeps every partial sum clear of overflow.
  const float top = static_cast<float>(std::min(32767.0, std::floor(2147483647.0 / (static_cast<double>(n) * 255.0))));
  if (!(s.most > 0.0f)) {
    out.scale = 0.0f;
    return;
  }
  const float inverse = top / s.most;
  quantize(out.scaled.data(), inverse, out.weights.data(), w);
  out.scale = s.most / top;
}

float ByteCodes::distance(const Query& q, const std::uint8_t* codes, float norm) noexcept {
  return code_distance(q, codes, norm);
}

}  // namespace qv::vec
