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

std::int64_t code_dot_plain(const std::int16_t* w, const std::uint8_t* c, std::size_t n) noexcept {
  std::int64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += std::int32_t{w[i]} * std::int32_t{c[i]};
  return s;
}

const bool kAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

ByteCodes::ByteCodes(std::size_t width, std::span<const float* const> rows)
    : lo_(width, std::numeric_limits<float>::infinity()), step_(width, 0.0f) {
  std::vector<float> hi(width, -std::numeric_limits<float>::infinity());
  for (const float* r : rows)
    for (std::size_t d = 0; d < width; ++d) {
      lo_[d] = std::min(lo_[d], r[d]);
      hi[d] = std::max(hi[d], r[d]);
    }
  for (std::size_t d = 0; d < width; ++d) {
    if (!(hi[d] > lo_[d])) {
      if (!(lo_[d] <= hi[d])) lo_[d] = 0.0f;  // no rows
      continue;
    }
    step_[d] = static_cast<float>((static_cast<double>(hi[d]) - lo_[d]) / 255.0);
  }
}

void ByteCodes::encode(const float* row, std::uint8_t* out) const noexcept {
  const std::size_t w = width();
  for (std::size_t d = 0; d < w; ++d) {
    const float step = step_[d];
    const float c = step > 0.0f ? std::nearbyint((row[d] - lo_[d]) / step) : 0.0f;
    out[d] = static_cast<std::uint8_t>(std::clamp(c, 0.0f, 255.0f));
  }
  std::fill(out + w, out + padded(w), std::uint8_t{0});
}

void ByteCodes::prepare(Query& out, std::span<const float> q, float norm) const {
  const std::size_t w = width(), n = padded(w);
  out.norm = norm;
  out.weights.assign(n, 0);
  double offset = 0.0, most = 0.0;
  for (std::size_t d = 0; d < w; ++d) {
    offset += static_cast<double>(q[d]) * lo_[d];
    most = std::max(most, std::fabs(static_cast<double>(q[d]) * step_[d]));
  }
  out.offset = static_cast<float>(offset);
  // The kernel sums n products of a weight and a byte in 32 bits: the
  // weights' range keeps every partial sum clear of overflow.
  const double top = std::min(32767.0, std::floor(2147483647.0 / (static_cast<double>(n) * 255.0)));
  if (!(most > 0.0)) {
    out.scale = 0.0f;
    return;
  }
  const double scale = most / top;
  for (std::size_t d = 0; d < w; ++d)
    out.weights[d] = static_cast<std::int16_t>(std::nearbyint(static_cast<double>(q[d]) * step_[d] / scale));
  out.scale = static_cast<float>(scale);
}

float ByteCodes::distance(const Query& q, const std::uint8_t* codes, float norm) noexcept {
  if (kAvx2) return distance_avx2(q, codes, norm);
  const float dot = q.offset + q.scale * static_cast<float>(code_dot_plain(q.weights.data(), codes, q.weights.size()));
  float p = q.norm * norm;
  if (!(p >= 1e-12f)) p = 1e-12f;
  return 1.0f - dot / p;
}

}  // namespace qv::vec
