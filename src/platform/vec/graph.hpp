// The graph's layout for hnswlib: each point's row inline in its element
// (or a record of a row kept apart), the spaces measuring them, and what
// every walk over it shares (candidate heaps, prefetches, per-thread buffers).
// Like the other graph headers, included by hnsw.cpp alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <hnswlib/hnswlib.h>
#include <immintrin.h>
#include <sys/mman.h>

#include "vec/codes.hpp"
#include "vec/coarse.hpp"
#include "vec/hnsw.hpp"
#include "vec/kernels.hpp"
#include "vec/vec.hpp"

namespace qv::vec::graph {

using kernels::distance_of;

// Rows of mixed widths too uneven to share slots: a point's element holds
// a record of its row, kept in the index's own copy.
struct Record {
  const float* data;
  std::uint32_t width;
  float norm;
  std::span<const float> row() const noexcept { return {data, width}; }
};

// The graph keeps each element's data right after its links, at an offset
// that is only 4-byte aligned: a record is copied out, never referenced there.
inline Record record_at(const void* p) noexcept {
  Record r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

inline float record_distance(const void* pa, const void* pb, const void*) {
  const Record a = record_at(pa), b = record_at(pb);
  // Equal widths (the usual case) reuse the kept norms; otherwise both norms
  // cover the common prefix only.
  if (a.width == b.width) return distance_of(dot(a.row(), b.row()), a.norm * b.norm);
  return prefix_cosine_distance(a.row(), b.row());
}

QV_AVX2 inline float record_distance_avx2(const void* pa, const void* pb, const void*) {
  const Record a = record_at(pa), b = record_at(pb);
  if (a.width == b.width) return distance_of(kernels::dot_avx2(a.data, b.data, a.width), a.norm * b.norm);
  return prefix_cosine_distance(a.row(), b.row());
}

class RecordSpace final : public hnswlib::SpaceInterface<float> {
 public:
  size_t get_data_size() override { return sizeof(Record); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &record_distance; }
  void* get_dist_func_param() override { return nullptr; }
};

inline Record record_of(std::span<const float> v) {
  if (v.size() > UINT32_MAX) throw std::length_error("vector too wide");
  return Record{v.data(), static_cast<std::uint32_t>(v.size()), norm(v)};
}

// The usual layout: each point's row sits in the graph's own element, right
// after its links, so the prefetch of a neighbour loads its floats. A slot
// holds a header (width, norm) and room for the widest row.
struct Header {
  std::uint32_t width;
  float norm;
};
constexpr std::size_t kHeader = sizeof(Header);

inline Header header_at(const void* p) noexcept {
  Header h;
  std::memcpy(&h, p, kHeader);
  return h;
}

inline std::span<const float> floats_at(const void* p, std::uint32_t width) noexcept {
  return {reinterpret_cast<const float*>(static_cast<const char*>(p) + kHeader), width};
}

// The same arithmetic as record_distance, read from inline slots.
inline float inline_distance(const void* pa, const void* pb, const void*) {
  const Header a = header_at(pa), b = header_at(pb);
  if (a.width == b.width) return distance_of(dot(floats_at(pa, a.width), floats_at(pb, b.width)), a.norm * b.norm);
  return prefix_cosine_distance(floats_at(pa, a.width), floats_at(pb, b.width));
}

QV_AVX2 inline float inline_distance_avx2(const void* pa, const void* pb, const void*) {
  const Header a = header_at(pa), b = header_at(pb);
  if (a.width == b.width)
    return distance_of(kernels::dot_avx2(floats_at(pa, a.width).data(), floats_at(pb, b.width).data(), a.width),
                       a.norm * b.norm);
  return prefix_cosine_distance(floats_at(pa, a.width), floats_at(pb, b.width));
}

// Distances from `query` (an inline slot) to up to eight slots at once,
// with the bits of inline_distance_avx2; slots of another width alone.
QV_AVX2 inline void distances8_avx2(const void* query, const void* const* slots, std::size_t m,
                                    float* out) noexcept {
  const Header q = header_at(query);
  const float* rows[8] = {};
  float norms[8] = {};
  bool odd = false;
  for (std::size_t c = 0; c < m; ++c) {
    const Header h = header_at(slots[c]);
    if (h.width != q.width) {
      odd = true;
      continue;
    }
    rows[c] = floats_at(slots[c], h.width).data();
    norms[c] = h.norm;
  }
  kernels::distances8_avx2(floats_at(query, q.width).data(), q.width, q.norm, rows, norms, m, out);
  if (odd)
    for (std::size_t c = 0; c < m; ++c)
      if (rows[c] == nullptr) out[c] = inline_distance_avx2(query, slots[c], nullptr);
}

class InlineSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit InlineSpace(std::size_t width) : size_(kHeader + width * sizeof(float)) {}
  size_t get_data_size() override { return size_; }
  hnswlib::DISTFUNC<float> get_dist_func() override { return kernel; }
  void* get_dist_func_param() override { return nullptr; }

 private:
  static inline const hnswlib::DISTFUNC<float> kernel =
      cpu::pick<hnswlib::DISTFUNC<float>>(&inline_distance_avx2, &inline_distance);
  std::size_t size_;
};

// Writes `v` as a slot (header first) at `out`, which has room for it.
inline void write_slot(std::span<const float> v, char* out) noexcept {
  const Header h{static_cast<std::uint32_t>(v.size()), norm(v)};
  std::memcpy(out, &h, kHeader);
  if (!v.empty()) std::memcpy(out + kHeader, v.data(), v.size() * sizeof(float));
}

// Writes `v` as a slot of `slot_floats` floats (unused room zeroed so no
// slot holds stray bytes).
inline void fill_slot(std::span<const float> v, std::size_t slot_floats, std::vector<char>& out) {
  if (v.size() > UINT32_MAX) throw std::length_error("vector too wide");
  out.assign(kHeader + std::max(slot_floats, v.size()) * sizeof(float), 0);
  write_slot(v, out.data());
}

// Inline slots are sized for the widest row; mixed widths that would waste
// more than the rows themselves take up keep their rows apart instead.
template <class Rows>
bool fits_inline(const Rows& rows, std::size_t& widest) {
  std::size_t total = 0;
  widest = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    total += rows[i].size();
    widest = std::max(widest, rows[i].size());
  }
  if (widest > UINT32_MAX) return false;
  const std::size_t n = rows.size();
  return widest == 0 || widest <= (2 * total + n) / n;
}

// The two ways rows reach a build, read alike.
struct VectorRows {
  std::span<const std::vector<float>> rows;
  std::size_t size() const noexcept { return rows.size(); }
  std::span<const float> operator[](std::size_t i) const noexcept { return rows[i]; }
};
struct PackedRows {
  const FloatRows& rows;
  std::size_t size() const noexcept { return rows.size(); }
  std::span<const float> operator[](std::size_t i) const noexcept { return rows.row(i); }
};

using Graph = hnswlib::HierarchicalNSW<float>;

// A walk touches elements all over the graph's block: backed by 2 MB pages
// it misses the TLB far less. Only advice, given before the block is first
// written (the graph allocates it untouched); the kernel may ignore it.
inline void prefer_huge_pages(const void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1), to = end & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

inline void prefer_huge_pages(const Graph& g) noexcept {
  prefer_huge_pages(g.data_level0_memory_, g.max_elements_ * g.size_data_per_element_);
}

using Hit = std::pair<float, hnswlib::tableint>;

struct FartherFirst {
  bool operator()(const Hit& a, const Hit& b) const noexcept { return a.first < b.first; }
};

// A point a search takes in: open for expansion (`todo` pops the nearest
// first, distances negated) and among the ef nearest (`best`, farthest on
// top), the farthest dropped past ef. Returns the distance to beat.
__attribute__((always_inline)) inline float take_in(std::vector<Hit>& best, std::vector<Hit>& todo, Hit h,
                                                   std::size_t ef) {
  todo.emplace_back(-h.first, h.second);
  std::push_heap(todo.begin(), todo.end());
  best.push_back(h);
  std::push_heap(best.begin(), best.end(), FartherFirst{});
  if (best.size() > ef) {
    std::pop_heap(best.begin(), best.end(), FartherFirst{});
    best.pop_back();
  }
  return best.front().first;
}

// Loads every cache line of a point's slot ahead of its distance: the
// hardware fetches only the first one on time. Always inlined: as a call of
// its own the optimizer finds it free of effects (only prefetches) and
// deletes every call.
__attribute__((always_inline)) inline void prefetch_slot(const Graph& g, hnswlib::tableint id,
                                                         std::size_t lines) noexcept {
  const char* p = g.data_level0_memory_ + id * g.size_data_per_element_ + g.offsetData_;
  for (std::size_t i = 0; i < lines; ++i) _mm_prefetch(p + 64 * i, _MM_HINT_T0);
}

// A thread's buffers for its searches and insertions, reached once per
// search (each thread-local access from this library is a call).
struct Scratch {
  std::vector<char> query;
  std::vector<float> dist;
  std::vector<Hit> best, todo;
  std::vector<hnswlib::tableint> fresh;
  // Insertion only: candidates in order, the ones kept, ids to measure.
  std::vector<Hit> order, kept, chosen;
  std::vector<hnswlib::tableint> ids;
  CoarseRows::Query coarse;
  // Coded walks: their own visited tags, and the query on the codes.
  std::vector<std::uint16_t> seen;
  std::uint16_t tag = 0;
  ByteCodes::Query codes;
};

// Out of line: the first use on a thread builds the buffers, and that path
// inlined would bloat every walk that reaches them.
__attribute__((noinline)) inline Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// A point's neighbours at one layer, handed to `each` in list order. The
// search of a finished graph reads them as they lie; an insertion reads
// them under the point's lock, since other insertions write them.
struct ReadLinks {
  const Graph& g;
  template <class Each>
  void operator()(hnswlib::tableint id, int level, Each&& each) const {
    const hnswlib::linklistsizeint* ll = level == 0 ? g.get_linklist0(id) : g.get_linklist(id, level);
    const std::size_t n = g.getListCount(const_cast<hnswlib::linklistsizeint*>(ll));
    const auto* ids = reinterpret_cast<const hnswlib::tableint*>(ll + 1);
    for (std::size_t i = 0; i < n; ++i) each(ids[i]);
  }
};

// A visited list of the graph's pool, given back when done.
struct Visited {
  const Graph& g;
  hnswlib::VisitedList* list;
  explicit Visited(const Graph& graph) : g(graph), list(graph.visited_list_pool_->getFreeVisitedList()) {}
  ~Visited() { g.visited_list_pool_->releaseVisitedList(list); }
  Visited(const Visited&) = delete;
  Visited& operator=(const Visited&) = delete;
};

// Cache lines to prefetch per slot (a slot may straddle one more than its
// size needs). None for a graph small enough to stay in cache, where
// prefetching only costs instructions.
inline std::size_t slot_lines(const Graph& g) noexcept {
  constexpr std::size_t kCachedBytes = std::size_t{8} << 20;
  if (g.max_elements_ * g.size_data_per_element_ <= kCachedBytes) return 0;
  return (g.data_size_ + 63) / 64 + 1;
}

inline void size_buffers(const Graph& g, Scratch& sc) {
  // One more than a full bottom list: a pruned list measures the newcomer too.
  const std::size_t most = std::max(g.maxM0_, g.maxM_) + 1;
  if (sc.dist.size() < most) sc.dist.resize(most);
  if (sc.fresh.size() < most) sc.fresh.resize(most);
}

// Every component finite and the norm too (a NaN or an infinity anywhere
// makes the norm so).
inline bool finite_row(std::span<const float> v) noexcept { return std::isfinite(norm(v)); }

}  // namespace qv::vec::graph
