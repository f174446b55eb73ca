#include "vec/coarse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include <immintrin.h>

namespace qv::vec {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Norms kept within these bounds keep every product and partial sum of a
// distance clear of overflow, and what underflows far below the error margin.
constexpr float kSmallest = 0x1p-60f, kLargest = 0x1p60f;
constexpr std::uint32_t kWidest = 1u << 13;

bool usable_norm(float n) noexcept { return n >= kSmallest && n <= kLargest; }

// The exact sum of q[i] * c[i]. Widths up to kWidest keep every 32-bit
// lane of the vector form clear of overflow.
std::int64_t code_dot_plain(const std::int16_t* q, const std::int8_t* c, std::size_t n) noexcept {
  std::int64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += std::int32_t{q[i]} * std::int32_t{c[i]};
  return s;
}

// Sixteen products of q and c, summed in pairs into eight 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i madd16_avx2(const std::int16_t* q, const std::int8_t* c) noexcept {
  const __m256i codes = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  return _mm256_madd_epi16(codes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
}

__attribute__((target("avx2"))) std::int64_t code_dot_avx2(const std::int16_t* q, const std::int8_t* c,
                                                           std::size_t n) noexcept {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_epi32(a0, madd16_avx2(q + i, c + i));
    a1 = _mm256_add_epi32(a1, madd16_avx2(q + i + 16, c + i + 16));
  }
  for (; i + 16 <= n; i += 16) a0 = _mm256_add_epi32(a0, madd16_avx2(q + i, c + i));
  alignas(32) std::int32_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), a1);
  std::int64_t s = 0;
  for (std::int32_t x : lanes) s += x;
  for (; i < n; ++i) s += std::int32_t{q[i]} * std::int32_t{c[i]};
  return s;
}

using CodeDot = std::int64_t (*)(const std::int16_t*, const std::int8_t*, std::size_t) noexcept;
const CodeDot code_dot = __builtin_cpu_supports("avx2") ? &code_dot_avx2 : &code_dot_plain;

// Codes `v` on one scale as integers of at most `top`, into `codes`;
// returns the scale and the distance from `v` to the coded vector, rounded
// up (products of a float and a small integer are exact in double, so it is
// measured on the coded vector exactly as the floor sees it). No scale when
// `v` is zero or of extreme magnitude.
template <class Code>
bool code_on_scale(std::span<const float> v, double top, Code* codes, double& scale, double& slack) noexcept {
  float most = 0.0f;
  for (float x : v) most = std::max(most, std::fabs(x));
  if (!(most >= kSmallest && most <= kLargest)) return false;
  scale = static_cast<double>(static_cast<float>(most / top));
  // Any rounding does: the residual is measured on the codes chosen.
  const double inverse = 1.0 / scale;
  double residual = 0.0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    const double x = static_cast<double>(v[k]) * inverse;
    const double c = std::clamp(static_cast<double>(static_cast<std::int32_t>(x + (x < 0 ? -0.5 : 0.5))), -top, top);
    codes[k] = static_cast<Code>(c);
    const double r = static_cast<double>(v[k]) - scale * c;
    residual += r * r;
  }
  slack = std::sqrt(residual) * (1.0 + 0x1p-20) + 0x1p-1000;
  return true;
}

// The largest float not above x.
float float_below(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -kInf);
  return f;
}

// The smallest float not below x.
float float_above(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, kInf);
  return f;
}

// With u = 2^-24 and n components: the exact dot strays by at most about
// n u |q| |r|, both kept norms and their product by a few u more, the last
// division and subtraction by 2u each; (5n + 64) u covers it all with room
// to spare.
double margin(std::uint32_t width) noexcept { return (5.0 * width + 64.0) * 0x1p-24; }

// The coded vectors' dot is exact (integers) up to the roundings of its two
// scales, and it differs from the exact one by at most
// |q| slack_r + slack_q |coded r|, where |coded r| <= |r| + slack_r.
struct Coded {
  double dot;
  double reach;
};
inline Coded coded_dot(const CoarseRows::Query& q, const std::int8_t* codes, float scale, float slack,
                       float norm) noexcept {
  constexpr double kLoose = 1.0 + 0x1p-16;  // for the kept norms' own rounding
  return {q.scale * static_cast<double>(scale) * static_cast<double>(code_dot(q.codes.data(), codes, q.width)),
          (static_cast<double>(q.norm) * slack + q.slack * (static_cast<double>(norm) + slack)) * kLoose};
}

}  // namespace

void CoarseRows::Free::operator()(void* p) const noexcept { std::free(p); }

CoarseRows::CoarseRows(std::size_t n, std::size_t width)
    : stride_((std::max<std::size_t>(width, 1) + 63) / 64 * 64),
      lines_(stride_ / 64),
      codes_(static_cast<std::int8_t*>(std::aligned_alloc(64, std::max<std::size_t>(n, 1) * stride_))),
      heads_(new Head[std::max<std::size_t>(n, 1)]) {
  if (!codes_) throw std::bad_alloc();
}

CoarseRows::Code CoarseRows::code(std::span<const float> row, float norm, std::int8_t* codes) noexcept {
  Code c;
  if (row.empty() || row.size() > kWidest || !usable_norm(norm)) return c;
  double scale = 0.0, residual = 0.0;
  if (!code_on_scale(row, 127.0, codes, scale, residual)) return c;
  const float slack = std::nextafter(static_cast<float>(residual), kInf);
  // A coded row further than half its length from the row bounds nothing
  // worth having, and the margin assumes it is closer.
  if (!(slack <= 0.5f * norm)) return c;
  c.scale = static_cast<float>(scale);
  c.slack = slack;
  return c;
}

void CoarseRows::write(std::size_t i, std::span<const float> row, float norm) noexcept {
  std::int8_t* codes = codes_.get() + i * stride_;
  std::fill(codes, codes + stride_, std::int8_t{0});
  Head& h = heads_[i];
  h = Head{0.0f, kInf, norm, static_cast<std::uint32_t>(row.size())};
  if (row.size() > stride_) return;
  const Code c = code(row, norm, codes);
  h.scale = c.scale;
  h.slack = c.slack;
}

void CoarseRows::prepare(Query& q, std::span<const float> data, float norm) {
  q.width = static_cast<std::uint32_t>(data.size());
  q.norm = norm;
  q.usable = false;
  if (data.empty() || data.size() > kWidest || !usable_norm(norm)) return;
  q.codes.resize(data.size());
  q.usable = code_on_scale(data, 16383.0, q.codes.data(), q.scale, q.slack) && q.slack <= 0.5 * norm;
}

float CoarseRows::floor(const Query& q, std::size_t i) const noexcept {
  const Head& h = heads_[i];
  if (!q.usable || h.width != q.width || !(h.slack < kInf)) return -kInf;
  // The product of norms exactly as the distance forms it.
  const float p = q.norm * h.norm;
  if (!(p >= 1e-12f)) return -kInf;
  const Coded c = coded_dot(q, codes_.get() + i * stride_, h.scale, h.slack, h.norm);
  return float_below(1.0 - (c.dot + c.reach) / static_cast<double>(p) - margin(q.width));
}

CoarseRows::Bounds CoarseRows::bounds(const Query& q, const std::int8_t* codes, Code c, float norm,
                                      std::size_t width) noexcept {
  if (!q.usable || width != q.width || !c.covered()) return {-kInf, kInf};
  const float p = q.norm * norm;
  if (!(p >= 1e-12f)) return {-kInf, kInf};
  const Coded d = coded_dot(q, codes, c.scale, c.slack, norm);
  const double m = margin(q.width);
  return {float_below((d.dot - d.reach) / static_cast<double>(p) - m),
          float_above((d.dot + d.reach) / static_cast<double>(p) + m)};
}

CoarseRows::Bounds CoarseRows::bounds(const Query& q, std::size_t i) const noexcept {
  const Head& h = heads_[i];
  return bounds(q, codes_.get() + i * stride_, Code{h.scale, h.slack}, h.norm, h.width);
}

}  // namespace qv::vec
