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
constexpr std::uint32_t kWidest = 1u << 20;

bool usable_norm(float n) noexcept { return n >= kSmallest && n <= kLargest; }

// The sum of q[i] * c[i]; any order of adds, since only the floor's margin
// depends on it.
float code_dot_plain(const float* q, const std::int8_t* c, std::size_t n) noexcept {
  float s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += q[i + j] * static_cast<float>(c[i + j]);
  float r = 0.0f;
  for (; i < n; ++i) r += q[i] * static_cast<float>(c[i]);
  for (float x : s) r += x;
  return r;
}

__attribute__((target("avx2"))) inline __m256 code_floats(__m128i eight) noexcept {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(eight));
}

__attribute__((target("avx2"))) float code_dot_avx2(const float* q, const std::int8_t* c, std::size_t n) noexcept {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
    const __m128i lo = _mm256_castsi256_si128(raw), hi = _mm256_extracti128_si256(raw, 1);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(q + i), code_floats(lo)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), code_floats(_mm_srli_si128(lo, 8))));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(q + i + 16), code_floats(hi)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(q + i + 24), code_floats(_mm_srli_si128(hi, 8))));
  }
  for (; i + 8 <= n; i += 8)
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(q + i),
                                         code_floats(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + i)))));
  const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float r = _mm_cvtss_f32(h);
  for (; i < n; ++i) r += q[i] * static_cast<float>(c[i]);
  return r;
}

using CodeDot = float (*)(const float*, const std::int8_t*, std::size_t) noexcept;
const CodeDot code_dot = __builtin_cpu_supports("avx2") ? &code_dot_avx2 : &code_dot_plain;

// The largest float not above x.
float float_below(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -kInf);
  return f;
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

void CoarseRows::write(std::size_t i, std::span<const float> row, float norm) noexcept {
  std::int8_t* codes = codes_.get() + i * stride_;
  std::fill(codes, codes + stride_, std::int8_t{0});
  Head& h = heads_[i];
  h = Head{0.0f, kInf, norm, static_cast<std::uint32_t>(row.size())};
  if (row.empty() || row.size() > kWidest || row.size() > stride_ || !usable_norm(norm)) return;
  float most = 0.0f;
  for (float x : row) most = std::max(most, std::fabs(x));
  if (!(most >= kSmallest && most <= kLargest)) return;
  const float scale = most / 127.0f;
  // Products of a float and a small integer are exact in double, so the
  // residual is measured on the coded row exactly as the floor sees it.
  double residual = 0.0;
  for (std::size_t k = 0; k < row.size(); ++k) {
    const double c = std::clamp(std::nearbyint(static_cast<double>(row[k]) / scale), -127.0, 127.0);
    codes[k] = static_cast<std::int8_t>(c);
    const double r = static_cast<double>(row[k]) - static_cast<double>(scale) * c;
    residual += r * r;
  }
  const float slack = std::nextafter(static_cast<float>(std::sqrt(residual) * (1.0 + 0x1p-20)), kInf);
  // A coded row further than half its length from the row floors nothing
  // worth having, and the margin below assumes it is closer.
  if (!(slack <= 0.5f * norm)) return;
  h.scale = scale;
  h.slack = slack;
}

CoarseRows::Query CoarseRows::query(const float* data, std::uint32_t width, float norm) noexcept {
  return Query{data, width, norm, width > 0 && width <= kWidest && usable_norm(norm)};
}

// With u = 2^-24 and n components: the exact dot and the codes' dot each
// stray by at most about n u |q| |r| (the codes' row is within 1.5 |r|),
// both kept norms and their product by a few u more, the last division and
// subtraction by 2u each; (5n + 64) u covers it all with room to spare.
// The codes' row differs from the row by at most the slack, so their dots
// differ by at most |q| slack.
float CoarseRows::floor(const Query& q, std::size_t i) const noexcept {
  const Head& h = heads_[i];
  if (!q.usable || h.width != q.width || !(h.slack < kInf)) return -kInf;
  // The product of norms exactly as the distance forms it.
  const float p = q.norm * h.norm;
  if (!(p >= 1e-12f)) return -kInf;
  const double dot = static_cast<double>(h.scale) *
                     static_cast<double>(code_dot(q.data, codes_.get() + i * stride_, q.width));
  const double margin = (5.0 * q.width + 64.0) * 0x1p-24;
  return float_below(1.0 - (dot + static_cast<double>(q.norm) * h.slack) / static_cast<double>(p) - margin);
}

}  // namespace qv::vec
