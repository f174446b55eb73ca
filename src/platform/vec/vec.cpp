#include "vec/vec.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "par/pool.hpp"
#include "vec/kernels.hpp"

namespace qv::vec {

// Each kernel's body is written once and compiled per tier (cpu/kernels.hpp
// picks one at load): lanes stay the same eight accumulators and no tier
// fuses a multiply with its add, so every tier gives the same bits.
#define QV_VEC_BODY [[gnu::always_inline]] static inline

QV_VEC_BODY DotNorm dot_norm_body(std::span<const float> q, std::span<const float> e) noexcept {
  const std::size_t n = std::min(q.size(), e.size());
  // Eight independent accumulators let the compiler keep full vector lanes
  // without reassociating one long sum.
  float d[8] = {}, s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      d[j] += q[i + j] * e[i + j];
      s[j] += e[i + j] * e[i + j];
    }
  }
  DotNorm r{0.0f, 0.0f};
  for (; i < n; ++i) {
    r.dot += q[i] * e[i];
    r.ee += e[i] * e[i];
  }
  for (std::size_t j = 0; j < 8; ++j) {
    r.dot += d[j];
    r.ee += s[j];
  }
  return r;
}

QV_VEC_BODY float dot_norm_dot_body(std::span<const float> q, std::span<const float> e) noexcept {
  const std::size_t n = std::min(q.size(), e.size());
  float d[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) d[j] += q[i + j] * e[i + j];
  float r = 0.0f;
  for (; i < n; ++i) r += q[i] * e[i];
  for (std::size_t j = 0; j < 8; ++j) r += d[j];
  return r;
}

QV_VEC_BODY void dot_norm_dot4_body(std::span<const float> q, const float* const rows[4], float out[4]) noexcept {
  const std::size_t n = q.size();
  const float* const e0 = rows[0];
  const float* const e1 = rows[1];
  const float* const e2 = rows[2];
  const float* const e3 = rows[3];
  float d0[8] = {}, d1[8] = {}, d2[8] = {}, d3[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      const float x = q[i + j];
      d0[j] += x * e0[i + j];
      d1[j] += x * e1[i + j];
      d2[j] += x * e2[i + j];
      d3[j] += x * e3[i + j];
    }
  }
  float r0 = 0.0f, r1 = 0.0f, r2 = 0.0f, r3 = 0.0f;
  for (; i < n; ++i) {
    r0 += q[i] * e0[i];
    r1 += q[i] * e1[i];
    r2 += q[i] * e2[i];
    r3 += q[i] * e3[i];
  }
  for (std::size_t j = 0; j < 8; ++j) {
    r0 += d0[j];
    r1 += d1[j];
    r2 += d2[j];
    r3 += d3[j];
  }
  out[0] = r0;
  out[1] = r1;
  out[2] = r2;
  out[3] = r3;
}

// The lanes of dot_norm's squared norm, four rows at once.
QV_VEC_BODY void norm4_body(const float* const rows[4], std::size_t n, float out[4]) noexcept {
  const float* const e0 = rows[0];
  const float* const e1 = rows[1];
  const float* const e2 = rows[2];
  const float* const e3 = rows[3];
  float s0[8] = {}, s1[8] = {}, s2[8] = {}, s3[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      s0[j] += e0[i + j] * e0[i + j];
      s1[j] += e1[i + j] * e1[i + j];
      s2[j] += e2[i + j] * e2[i + j];
      s3[j] += e3[i + j] * e3[i + j];
    }
  }
  float r0 = 0.0f, r1 = 0.0f, r2 = 0.0f, r3 = 0.0f;
  for (; i < n; ++i) {
    r0 += e0[i] * e0[i];
    r1 += e1[i] * e1[i];
    r2 += e2[i] * e2[i];
    r3 += e3[i] * e3[i];
  }
  for (std::size_t j = 0; j < 8; ++j) {
    r0 += s0[j];
    r1 += s1[j];
    r2 += s2[j];
    r3 += s3[j];
  }
  out[0] = std::sqrt(r0);
  out[1] = std::sqrt(r1);
  out[2] = std::sqrt(r2);
  out[3] = std::sqrt(r3);
}

// Thirty-two lanes over whole blocks of 32, then blocks of 8 into the first
// eight lanes, the rest summed in order; the lanes folded pairwise (four
// AVX2 registers into one, then its halves), the tail added last: the
// arithmetic of kernels::dot_avx2, which is this kernel's AVX2 tier.
QV_VEC_BODY float dot_body(
    std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  float d[32] = {};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (std::size_t j = 0; j < 32; ++j) d[j] += a[i + j] * b[i + j];
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) d[j] += a[i + j] * b[i + j];
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  float s[8];
  for (std::size_t j = 0; j < 8; ++j) s[j] = (d[j] + d[j + 8]) + (d[j + 16] + d[j + 24]);
  float h[4];
  for (std::size_t j = 0; j < 4; ++j) h[j] = s[j] + s[j + 4];
  return tail + ((h[0] + h[2]) + (h[1] + h[3]));
}

QV_VEC_BODY DotNorms dot_norms_body(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  float d[8] = {}, sa[8] = {}, sb[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      d[j] += a[i + j] * b[i + j];
      sa[j] += a[i + j] * a[i + j];
      sb[j] += b[i + j] * b[i + j];
    }
  }
  DotNorms r{0.0f, 0.0f, 0.0f};
  for (; i < n; ++i) {
    r.dot += a[i] * b[i];
    r.aa += a[i] * a[i];
    r.bb += b[i] * b[i];
  }
  for (std::size_t j = 0; j < 8; ++j) {
    r.dot += d[j];
    r.aa += sa[j];
    r.bb += sb[j];
  }
  return r;
}

DotNorms dot_norms_in_order(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  DotNorms r;
  for (std::size_t i = 0; i < n; ++i) {
    r.dot += a[i] * b[i];
    r.aa += a[i] * a[i];
    r.bb += b[i] * b[i];
  }
  return r;
}

float common_prefix_cosine_in_order(std::span<const float> a, std::span<const float> b) noexcept {
  if (a.empty() || b.empty()) return 0.0f;
  const DotNorms d = dot_norms_in_order(a, b);
  if (d.aa == 0.0f || d.bb == 0.0f) return 0.0f;
  return d.dot / (std::sqrt(d.bb) * std::sqrt(d.aa));
}

float norm(std::span<const float> v) noexcept {
  return std::sqrt(dot_norm(v, v).ee);
}

float prefix_cosine(std::span<const float> q, float q_norm, std::span<const float> e) noexcept {
  const DotNorm dn = dot_norm(q, e);
  if (dn.ee == 0.0f || q_norm == 0.0f) return 0.0f;
  return dn.dot / (std::sqrt(dn.ee) * q_norm);
}

namespace {

// Room for `extra` more elements, at least doubling, so that many small
// batches stay linear.
template <class V>
void grow(V& v, std::size_t extra) {
  if (v.size() + extra > v.capacity()) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

}  // namespace

void PackedVectors::reserve(std::size_t rows, std::size_t floats) {
  grow(offsets_, rows);
  grow(widths_, rows);
  grow(norms_, rows);
  grow(coarse_, rows);
  grow(data_, floats);
  grow(codes_, floats);
}

void PackedVectors::code_row(std::size_t i) noexcept {
  coarse_[i] = CoarseRows::code(row(i), norms_[i], codes_.data() + offsets_[i]);
}

void PackedVectors::push_back(std::span<const float> v) {
  if (v.size() > UINT32_MAX) throw std::length_error("vector too wide");
  reserve(1, v.size());
  offsets_.push_back(data_.size());
  widths_.push_back(static_cast<std::uint32_t>(v.size()));
  norms_.push_back(norm(v));
  coarse_.emplace_back();
  data_.insert(data_.end(), v.begin(), v.end());
  codes_.resize(data_.size());
  code_row(size() - 1);
}

namespace {

// The norms of rows [from, to) into out[from, to): runs of four equally
// wide rows together.
void norms_of(const FloatRows& rows, std::size_t from, std::size_t to, float* out) noexcept {
  for (std::size_t r = from; r < to;) {
    const std::span<const float> first = rows.row(r);
    const std::size_t w = first.size();
    if (r + 4 <= to && rows.row(r + 1).size() == w && rows.row(r + 2).size() == w && rows.row(r + 3).size() == w) {
      const float* four[4] = {first.data(), rows.row(r + 1).data(), rows.row(r + 2).data(), rows.row(r + 3).data()};
      norm4(four, w, out + r);
      r += 4;
    } else {
      out[r] = norm(first);
      ++r;
    }
  }
}

constexpr std::size_t kNormEvery = 4;

}  // namespace

void FloatRows::end_row() {
  ends.push_back(values.size());
  if (ends.size() - norms.size() >= kNormEvery) norm_all();
}

void FloatRows::norm_all() {
  const std::size_t from = norms.size();
  norms.resize(ends.size());
  norms_of(*this, from, ends.size(), norms.data());
}

void FloatRows::norm_range(std::size_t from, std::size_t to) noexcept { norms_of(*this, from, to, norms.data()); }

void FloatRows::append(std::span<const std::vector<float>> rows) {
  std::size_t floats = 0;
  for (const auto& r : rows) floats += r.size();
  grow(values, floats);
  grow(ends, rows.size());
  for (const auto& r : rows) {
    values.insert(values.end(), r.begin(), r.end());
    end_row();
  }
  norm_all();
}

void FloatRows::append(FloatRows&& block) {
  block.norm_all();
  norm_all();
  if (size() == 0) {
    *this = std::move(block);
    return;
  }
  const std::size_t base = values.size();
  grow(values, block.values.size());
  grow(ends, block.size());
  values.insert(values.end(), block.values.begin(), block.values.end());
  for (std::size_t end : block.ends) ends.push_back(base + end);
  norms.insert(norms.end(), block.norms.begin(), block.norms.end());
}

void PackedVectors::append(FloatRows&& rows) {
  const std::size_t n = rows.size();
  for (std::size_t r = 0; r < n; ++r)
    if (rows.row(r).size() > UINT32_MAX) throw std::length_error("vector too wide");
  rows.norm_all();
  const std::size_t first = size();
  const std::size_t base = data_.size();
  const std::size_t floats = rows.values.size();
  // Everything that may throw comes first: a failure leaves the rows as they were.
  grow(offsets_, n);
  grow(widths_, n);
  grow(norms_, n);
  grow(coarse_, n);
  grow(codes_, floats);
  if (data_.empty()) data_ = std::move(rows.values);
  else data_.insert(data_.end(), rows.values.begin(), rows.values.end());
  codes_.resize(data_.size());
  for (std::size_t r = 0; r < n; ++r) {
    offsets_.push_back(base + (r == 0 ? 0 : rows.ends[r - 1]));
    widths_.push_back(static_cast<std::uint32_t>(rows.ends[r] - (r == 0 ? 0 : rows.ends[r - 1])));
  }
  norms_.insert(norms_.end(), rows.norms.begin(), rows.norms.end());
  coarse_.resize(first + n);
  // About 16k floats a task, as the rows were read.
  const std::size_t width = n == 0 ? 1 : std::max<std::size_t>(floats / n, 1);
  const std::size_t grain = std::max<std::size_t>(std::size_t{16384} / width, 1);
  par::for_each_range(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) code_row(first + r);
  });
}

void PackedVectors::replace(std::size_t i, std::span<const float> v) {
  if (v.size() > UINT32_MAX) throw std::length_error("vector too wide");
  if (v.size() <= widths_[i]) {
    std::copy(v.begin(), v.end(), data_.begin() + static_cast<std::ptrdiff_t>(offsets_[i]));
    dead_ += widths_[i] - v.size();
  } else {
    reserve(0, v.size());
    dead_ += widths_[i];
    offsets_[i] = data_.size();
    data_.insert(data_.end(), v.begin(), v.end());
    codes_.resize(data_.size());
  }
  widths_[i] = static_cast<std::uint32_t>(v.size());
  norms_[i] = norm(v);
  code_row(i);
  compact_if_sparse();
}

std::size_t PackedVectors::swap_remove(std::size_t i) {
  const std::size_t last = size() - 1;
  dead_ += widths_[i];
  offsets_[i] = offsets_[last];
  widths_[i] = widths_[last];
  norms_[i] = norms_[last];
  coarse_[i] = coarse_[last];
  offsets_.pop_back();
  widths_.pop_back();
  norms_.pop_back();
  coarse_.pop_back();
  if (offsets_.empty()) {
    data_.clear();
    codes_.clear();
    dead_ = 0;
  }
  compact_if_sparse();
  return last;
}

void PackedVectors::compact_if_sparse() {
  if (dead_ * 2 <= data_.size()) return;
  std::vector<float> packed;
  decltype(codes_) packed_codes;
  packed.reserve(data_.size() - dead_);
  packed_codes.reserve(data_.size() - dead_);
  for (std::size_t i = 0; i < size(); ++i) {
    const std::size_t at = packed.size();
    const auto from = static_cast<std::ptrdiff_t>(offsets_[i]);
    const auto to = from + static_cast<std::ptrdiff_t>(widths_[i]);
    packed.insert(packed.end(), data_.begin() + from, data_.begin() + to);
    packed_codes.insert(packed_codes.end(), codes_.begin() + from, codes_.begin() + to);
    offsets_[i] = at;
  }
  data_ = std::move(packed);
  codes_ = std::move(packed_codes);
  dead_ = 0;
}

float row_cosine(const PackedVectors& rows, std::size_t r, std::span<const float> query, float q_norm) noexcept {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::span<const float> e = rows.row(r);
  // The kept norm is the prefix norm whenever the row is no wider than the query.
  const bool narrow = e.size() <= query.size();
  DotNorm dn{0.0f, 0.0f};
  if (!narrow) dn = dot_norm(query, e);
  const float ee_root = narrow ? rows.row_norm(r) : std::sqrt(dn.ee);
  if (!std::isfinite(ee_root) || !std::isfinite(q_norm)) return kNaN;
  if (ee_root == 0.0f || q_norm == 0.0f) return 0.0f;
  const float dot = narrow ? dot_norm_dot(query, e) : dn.dot;
  const float s = dot / (ee_root * q_norm);
  return std::isfinite(s) ? s : kNaN;
}

std::vector<float> cosine_scores(const PackedVectors& rows, std::span<const std::size_t> which,
                                 std::span<const float> query) {
  std::vector<float> out(which.size());
  const float q_norm = norm(query);
  auto score = [&](std::size_t c) { out[c] = row_cosine(rows, which[c], query, q_norm); };
  constexpr std::size_t kSerial = 2048;
  if (which.size() < kSerial) {
    for (std::size_t c = 0; c < which.size(); ++c) score(c);
  } else {
    par::for_each_index(which.size(), 1024, score);
  }
  return out;
}

namespace {

// A candidate a chunk of the scan could not rule out: bounds on its score,
// or its score itself where the row was read.
struct Kept {
  std::size_t at;
  double low;
  double high;
  bool exact;
};

struct Chunk {
  std::vector<Kept> kept;
  std::vector<double> lows;  // the chunk's best min(k, ...) lower bounds, NaN never among them
};

// Every candidate whose upper bound reaches the k-th best lower bound may be
// among the best k (ties included: equal scores go in candidate order), and
// no other. Each chunk applies the bar of its own k best lower bounds so
// far, which never exceeds the final one; rows the codes do not cover are
// read and scored on the spot, their score bounding them from both sides.
template <class RowOf>
std::vector<Scored> best_cosine_of(const PackedVectors& rows, std::size_t n, RowOf row_of,
                                   std::span<const float> query, std::size_t k) {
  const float q_norm = norm(query);
  if (!std::isfinite(q_norm) || k == 0 || n == 0) return {};
  k = std::min(k, n);
  std::vector<Scored> out;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  CoarseRows::Query cq;
  CoarseRows::prepare(cq, query, q_norm);
  // Where most candidates are taken anyway, bounds save nothing.
  if (!cq.usable || k * 16 > n) {
    std::vector<float> scores(n);
    auto score = [&](std::size_t c) { scores[c] = row_cosine(rows, row_of(c), query, q_norm); };
    if (n < 2048) for (std::size_t c = 0; c < n; ++c) score(c);
    else par::for_each_index(n, 1024, score);
    for (std::size_t c : top_k(scores, k)) out.push_back({c, scores[c]});
    return out;
  }
  const std::size_t per_chunk = std::max({std::size_t{1024}, 4 * k, n / (8 * par::concurrency()) + 1});
  std::vector<Chunk> chunks((n + per_chunk - 1) / per_chunk);
  auto scan = [&](std::size_t ci) {
    Chunk& chunk = chunks[ci];
    std::vector<double>& heap = chunk.lows;  // a min-heap: its front is the bar once it holds k
    heap.reserve(k);
    double bar = -kInf;
    const std::size_t end = std::min(n, (ci + 1) * per_chunk);
    for (std::size_t c = ci * per_chunk; c < end; ++c) {
      const std::size_t r = row_of(c);
      CoarseRows::Bounds b = CoarseRows::bounds(cq, rows.row_codes(r), rows.row_code(r), rows.row_norm(r),
                                                rows.row(r).size());
      const bool exact = !(b.low > -kInf);
      if (exact) b.low = b.high = row_cosine(rows, r, query, q_norm);
      if (heap.size() == k && !(b.high >= bar)) continue;
      chunk.kept.push_back({c, b.low, b.high, exact});
      if (std::isnan(b.low)) continue;
      if (heap.size() < k) {
        heap.push_back(b.low);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      } else if (b.low > heap.front()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        heap.back() = b.low;
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
      if (heap.size() == k) bar = heap.front();
    }
  };
  if (chunks.size() == 1) scan(0);
  else par::for_each_index(chunks.size(), 1, scan);
  std::vector<double> lows;
  for (const Chunk& chunk : chunks) lows.insert(lows.end(), chunk.lows.begin(), chunk.lows.end());
  const bool barred = lows.size() >= k;
  double bar = -kInf;
  if (barred) {
    std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(k - 1), lows.end(), std::greater<>());
    bar = lows[k - 1];
  }
  std::vector<Kept> left;
  for (const Chunk& chunk : chunks)
    for (const Kept& kept : chunk.kept)
      if (!barred || kept.high >= bar) left.push_back(kept);
  std::vector<float> scores(left.size());
  auto settle = [&](std::size_t i) {
    scores[i] = left[i].exact ? static_cast<float>(left[i].low) : row_cosine(rows, row_of(left[i].at), query, q_norm);
  };
  if (left.size() < 2048) for (std::size_t i = 0; i < left.size(); ++i) settle(i);
  else par::for_each_index(left.size(), 256, settle);
  for (std::size_t i : top_k(scores, k)) out.push_back({left[i].at, scores[i]});
  return out;
}

}  // namespace

std::vector<Scored> best_cosine(const PackedVectors& rows, std::span<const std::size_t> which,
                                std::span<const float> query, std::size_t k) {
  return best_cosine_of(rows, which.size(), [which](std::size_t c) { return which[c]; }, query, k);
}

std::vector<Scored> best_cosine(const PackedVectors& rows, std::span<const float> query, std::size_t k) {
  return best_cosine_of(rows, rows.size(), [](std::size_t c) { return c; }, query, k);
}

std::vector<std::size_t> top_k(std::span<const float> scores, std::size_t k) {
  std::vector<std::size_t> idx(scores.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  k = std::min(k, idx.size());
  auto before = [&](std::size_t a, std::size_t b) {
    const float sa = scores[a], sb = scores[b];
    const bool na = std::isnan(sa), nb = std::isnan(sb);
    if (na != nb) return nb;
    if (!na && sa != sb) return sa > sb;
    return a < b;
  };
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), before);
  idx.resize(k);
  return idx;
}

namespace {

// A body's AVX2 and plain tiers, and the one this processor runs.
#define QV_VEC_TIERS(name, Ret, params, args)                                          \
  QV_AVX2 Ret name##_avx2 params noexcept { return name##_body args; }                 \
  Ret name##_plain params noexcept { return name##_body args; }                        \
  using name##_kernel_t = Ret(*) params noexcept;                                      \
  const name##_kernel_t name##_kernel = cpu::pick<name##_kernel_t>(&name##_avx2, &name##_plain);

using Span = std::span<const float>;
QV_VEC_TIERS(dot_norm, DotNorm, (Span q, Span e), (q, e))
QV_VEC_TIERS(dot_norm_dot, float, (Span q, Span e), (q, e))
QV_VEC_TIERS(dot_norm_dot4, void, (Span q, const float* const rows[4], float out[4]), (q, rows, out))
QV_VEC_TIERS(norm4, void, (const float* const rows[4], std::size_t n, float out[4]), (rows, n, out))
QV_VEC_TIERS(dot_norms, DotNorms, (Span a, Span b), (a, b))
#undef QV_VEC_TIERS

// GCC 12 drops the command line's -ffp-contract=off under avx512f, so the
// tier says it itself.
QV_AVX512 __attribute__((optimize("fp-contract=off"))) float dot_avx512(Span a, Span b) noexcept {
  return dot_body(a, b);
}
QV_AVX2 float dot_avx2(Span a, Span b) noexcept {
  return kernels::dot_avx2(a.data(), b.data(), std::min(a.size(), b.size()));
}
float dot_plain(Span a, Span b) noexcept { return dot_body(a, b); }
using Dot = float (*)(Span, Span) noexcept;
const Dot dot_kernel = cpu::pick<Dot>(&dot_avx512, &dot_avx2, &dot_plain);

}  // namespace

DotNorm dot_norm(Span q, Span e) noexcept { return dot_norm_kernel(q, e); }
float dot_norm_dot(Span q, Span e) noexcept { return dot_norm_dot_kernel(q, e); }
void dot_norm_dot4(Span q, const float* const rows[4], float out[4]) noexcept { dot_norm_dot4_kernel(q, rows, out); }
float dot(Span a, Span b) noexcept { return dot_kernel(a, b); }
void norm4(const float* const rows[4], std::size_t n, float out[4]) noexcept { norm4_kernel(rows, n, out); }
DotNorms dot_norms(Span a, Span b) noexcept { return dot_norms_kernel(a, b); }

}  // namespace qv::vec
