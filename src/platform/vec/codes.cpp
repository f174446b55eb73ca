#include "vec/codes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
  kernels::byte_code(row, scale, lo_.data(), step_.data(), out, w);
  std::fill(out + w, out + padded(w), std::uint8_t{0});
}

namespace {

using Scale = kernels::Scaled (*)(const float*, const float*, const float*, float*, std::size_t) noexcept;
const Scale scale = cpu::pick<Scale>(&kernels::scale_query_avx2, &kernels::scale_query);
using Quantize = void (*)(const float*, float, std::int16_t*, std::size_t) noexcept;
const Quantize quantize = cpu::pick<Quantize>(&kernels::quantize_avx2, &kernels::quantize);

float code_distance_plain(const ByteCodes::Query& q, const std::uint8_t* codes, float norm) noexcept {
  return ByteCodes::distance_plain(q, codes, norm);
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
  const kernels::Scaled s = scale(q.data(), lo_.data(), step_.data(), out.scaled.data(), w);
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
