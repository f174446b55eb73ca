#include "vec/coarse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "vec/kernels.hpp"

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
using CodeDot = std::int64_t (*)(const std::int16_t*, const std::int8_t*, std::size_t) noexcept;
const CodeDot code_dot =
    cpu::pick<CodeDot>(&kernels::code_dot_avx2<std::int64_t, std::int8_t>, &kernels::code_dot<std::int8_t>);

template <class Int>
using CodeLanes = double (*)(const float*, std::size_t, double, double, double, Int*) noexcept;
const CodeLanes<std::int8_t> code_lanes8 =
    cpu::pick<CodeLanes<std::int8_t>>(&kernels::scale_code_avx2<std::int8_t>, &kernels::scale_code<std::int8_t>);
const CodeLanes<std::int16_t> code_lanes16 =
    cpu::pick<CodeLanes<std::int16_t>>(&kernels::scale_code_avx2<std::int16_t>, &kernels::scale_code<std::int16_t>);

// Codes `v` on one scale as integers of at most `top`, into `codes`;
// returns the scale and the distance from `v` to the coded vector, rounded
// up. No scale when `v` is zero or of extreme magnitude.
template <class Int>
bool code_on_scale(std::span<const float> v, double top, Int* codes, double& scale, double& slack) noexcept {
  const std::size_t n = v.size();
  // A maximum is exact in any order: lanes let vector units take it.
  float most4[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4)
    for (std::size_t j = 0; j < 4; ++j) most4[j] = std::max(most4[j], std::fabs(v[k + j]));
  float most = std::max(std::max(most4[0], most4[1]), std::max(most4[2], most4[3]));
  for (; k < n; ++k) most = std::max(most, std::fabs(v[k]));
  if (!(most >= kSmallest && most <= kLargest)) return false;
  scale = static_cast<double>(static_cast<float>(most / top));
  // Any rounding does: the residual is measured on the codes chosen.
  const double inverse = 1.0 / scale;
  double residual;
  if constexpr (sizeof(Int) == 1) residual = code_lanes8(v.data(), n, scale, inverse, top, codes);
  else residual = code_lanes16(v.data(), n, scale, inverse, top, codes);
  // The sum's own rounding is far inside this allowance.
  slack = std::sqrt(residual) * (1.0 + 0x1p-20) + 0x1p-1000;
  return true;
}

// The largest float not above x.
float float_below(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -kInf);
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

// The double arithmetic strays by a few 2^-53 at most, well inside the
// margin's room to spare, so the bounds stay in double: no rounding to f32.
CoarseRows::Bounds CoarseRows::bounds(const Query& q, const std::int8_t* codes, Code c, float norm,
                                      std::size_t width) noexcept {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  if (!q.usable || width != q.width || !c.covered()) return {-kNone, kNone};
  const float p = q.norm * norm;
  if (!(p >= 1e-12f)) return {-kNone, kNone};
  const Coded d = coded_dot(q, codes, c.scale, c.slack, norm);
  const double inverse = 1.0 / static_cast<double>(p);
  const double m = margin(q.width);
  return {(d.dot - d.reach) * inverse - m, (d.dot + d.reach) * inverse + m};
}

CoarseRows::Bounds CoarseRows::bounds(const Query& q, std::size_t i) const noexcept {
  const Head& h = heads_[i];
  return bounds(q, codes_.get() + i * stride_, Code{h.scale, h.slack}, h.norm, h.width);
}

}  // namespace qv::vec
