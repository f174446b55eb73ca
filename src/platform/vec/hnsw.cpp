#include "vec/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <type_traits>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>

#include <hnswlib/hnswlib.h>
#include <malloc.h>
#include <immintrin.h>
#include <sys/mman.h>

#include "par/pool.hpp"

#include "vec/coarse.hpp"
#include "vec/codes.hpp"
#include "vec/vec.hpp"

namespace qv::vec {
namespace {

// What the graph stores per point: the row lives in the index's own copy.
struct Record {
  const float* data;
  std::uint32_t width;
  float norm;
  std::span<const float> row() const noexcept { return {data, width}; }
};

float distance_of(float dot, float root_product) noexcept {
  constexpr float kFloor = 1e-12f;
  if (std::isnan(root_product) || root_product < kFloor) root_product = kFloor;
  return 1.0f - dot / root_product;
}

// The graph keeps each element's data right after its links, at an offset
// that is only 4-byte aligned: a record is copied out, never referenced there.
Record record_at(const void* p) noexcept {
  Record r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

float record_distance(const void* pa, const void* pb, const void*) {
  const Record a = record_at(pa), b = record_at(pb);
  // Equal widths (the usual case) reuse the kept norms; otherwise both norms
  // cover the common prefix only.
  if (a.width == b.width) return distance_of(dot(a.row(), b.row()), a.norm * b.norm);
  const DotNorms d = dot_norms(a.row(), b.row());
  return distance_of(d.dot, std::sqrt(d.aa) * std::sqrt(d.bb));
}

class RecordSpace final : public hnswlib::SpaceInterface<float> {
 public:
  size_t get_data_size() override { return sizeof(Record); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &record_distance; }
  void* get_dist_func_param() override { return nullptr; }
};

Record record_of(std::span<const float> v) {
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
float inline_distance(const void* pa, const void* pb, const void*) {
  const Header a = header_at(pa), b = header_at(pb);
  if (a.width == b.width) return distance_of(dot(floats_at(pa, a.width), floats_at(pb, b.width)), a.norm * b.norm);
  const DotNorms d = dot_norms(floats_at(pa, a.width), floats_at(pb, b.width));
  return distance_of(d.dot, std::sqrt(d.aa) * std::sqrt(d.bb));
}

// vec::dot's lanes written out for AVX2 so the distance inlines them: four
// registers of eight over whole blocks of 32 (then blocks of 8 into the
// first), each product rounded before its add (no fused multiply-add),
// the rest summed in order as the tail; the registers folded pairwise.
struct Lanes {
  __m256 sum;  // (r0 + r1) + (r2 + r3)
  float tail;
};

__attribute__((target("avx2"))) inline Lanes lanes_avx2(const float* a, const float* b, std::size_t n) noexcept {
  __m256 r0 = _mm256_setzero_ps(), r1 = _mm256_setzero_ps(), r2 = _mm256_setzero_ps(), r3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    r0 = _mm256_add_ps(r0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    r1 = _mm256_add_ps(r1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    r2 = _mm256_add_ps(r2, _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    r3 = _mm256_add_ps(r3, _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  for (; i + 8 <= n; i += 8) r0 = _mm256_add_ps(r0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return Lanes{_mm256_add_ps(_mm256_add_ps(r0, r1), _mm256_add_ps(r2, r3)), tail};
}

// vec::dot's closing sum: lane j with lane j + 4, then (0 + 2) + (1 + 3),
// and the tail before it all.
__attribute__((target("avx2"))) inline float dot_avx2(const float* a, const float* b, std::size_t n) noexcept {
  const Lanes l = lanes_avx2(a, b, n);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(l.sum), _mm256_extractf128_ps(l.sum, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return l.tail + _mm_cvtss_f32(h);
}

__attribute__((target("avx2"))) float inline_distance_avx2(const void* pa, const void* pb, const void*) {
  const Header a = header_at(pa), b = header_at(pb);
  if (a.width == b.width)
    return distance_of(dot_avx2(floats_at(pa, a.width).data(), floats_at(pb, b.width).data(), a.width),
                       a.norm * b.norm);
  const DotNorms d = dot_norms(floats_at(pa, a.width), floats_at(pb, b.width));
  return distance_of(d.dot, std::sqrt(d.aa) * std::sqrt(d.bb));
}

// Eight columns of an 8 x 8 block: out[j][c] = rows[c][j].
__attribute__((target("avx2"))) inline void transpose8(const __m256 (&r)[8], __m256 (&out)[8]) noexcept {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  out[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  out[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  out[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  out[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  out[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  out[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  out[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  out[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Distances from `query` (an inline slot) to up to eight slots at once, with
// the bits of inline_distance_avx2: each slot's lanes and tail as there, the
// closing adds and the division run across the eight slots side by side.
__attribute__((target("avx2"))) void distances8_avx2(const void* query, const void* const* slots, std::size_t m,
                                                     float* out) noexcept {
  const Header q = header_at(query);
  const float* a = floats_at(query, q.width).data();
  const std::size_t n = q.width;
  __m256 sums[8];
  alignas(32) float tail[8], norms[8];
  bool odd[8];
  for (std::size_t c = 0; c < 8; ++c) {
    sums[c] = _mm256_setzero_ps();
    tail[c] = 0.0f;
    norms[c] = 1.0f;
    odd[c] = false;
    if (c >= m) continue;
    const Header h = header_at(slots[c]);
    if (h.width != q.width) {
      odd[c] = true;
      continue;
    }
    norms[c] = h.norm;
    const Lanes l = lanes_avx2(a, floats_at(slots[c], h.width).data(), n);
    sums[c] = l.sum;
    tail[c] = l.tail;
  }
  __m256 cols[8];
  transpose8(sums, cols);
  const __m256 h0 = _mm256_add_ps(cols[0], cols[4]), h1 = _mm256_add_ps(cols[1], cols[5]);
  const __m256 h2 = _mm256_add_ps(cols[2], cols[6]), h3 = _mm256_add_ps(cols[3], cols[7]);
  const __m256 sum =
      _mm256_add_ps(_mm256_load_ps(tail), _mm256_add_ps(_mm256_add_ps(h0, h2), _mm256_add_ps(h1, h3)));
  const __m256 floor = _mm256_set1_ps(1e-12f);
  __m256 p = _mm256_mul_ps(_mm256_set1_ps(q.norm), _mm256_load_ps(norms));
  // Not >= the floor: below it, or not a number.
  p = _mm256_blendv_ps(p, floor, _mm256_cmp_ps(p, floor, _CMP_NGE_UQ));
  const __m256 d = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(sum, p));
  alignas(32) float all[8];
  _mm256_store_ps(all, d);
  for (std::size_t c = 0; c < m; ++c) out[c] = odd[c] ? inline_distance_avx2(query, slots[c], nullptr) : all[c];
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

class InlineSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit InlineSpace(std::size_t width) : size_(kHeader + width * sizeof(float)) {}
  size_t get_data_size() override { return size_; }
  hnswlib::DISTFUNC<float> get_dist_func() override { return kHasAvx2 ? &inline_distance_avx2 : &inline_distance; }
  void* get_dist_func_param() override { return nullptr; }

 private:
  std::size_t size_;
};

// Writes `v` as a slot (header first) at `out`, which has room for it.
void write_slot(std::span<const float> v, char* out) noexcept {
  const Header h{static_cast<std::uint32_t>(v.size()), norm(v)};
  std::memcpy(out, &h, kHeader);
  if (!v.empty()) std::memcpy(out + kHeader, v.data(), v.size() * sizeof(float));
}

// Writes `v` as a slot of `slot_floats` floats (unused room zeroed so no
// slot holds stray bytes).
void fill_slot(std::span<const float> v, std::size_t slot_floats, std::vector<char>& out) {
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
void prefer_huge_pages(const void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1), to = end & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

void prefer_huge_pages(const Graph& g) noexcept {
  prefer_huge_pages(g.data_level0_memory_, g.max_elements_ * g.size_data_per_element_);
}

using Hit = std::pair<float, hnswlib::tableint>;

struct FartherFirst {
  bool operator()(const Hit& a, const Hit& b) const noexcept { return a.first < b.first; }
};

// A point a search takes in: open for expansion (`todo` pops the nearest
// first, distances negated) and among the ef nearest (`best`, farthest on
// top), the farthest dropped past ef. Returns the distance to beat.
inline float take_in(std::vector<Hit>& best, std::vector<Hit>& todo, Hit h, std::size_t ef) {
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

// The graph walk: a greedy descent through the upper layers, then a search
// of the bottom layer keeping the `ef` nearest points seen. Returns up to
// `limit` of them, nearest first, as (label, distance). The order of equal
// distances is the graph's own, as in its own search.
// Distances from the query to the listed points, in list order; a group of
// eight is computed while the rows of the next one are on their way.
// `ahead` runs once, before the last group is measured: the caller's chance
// to request rows it expects to need next.
template <float (*Dist)(const void*, const void*, const void*), bool kEight, class Ahead>
void distances(const Graph& g, const void* query, const hnswlib::tableint* ids, std::size_t n, std::size_t lines,
               float* out, const Ahead& ahead) {
  constexpr std::size_t kAlone = 2;
  auto data = [&](hnswlib::tableint id) { return g.getDataByInternalId(id); };
  if (n == 0) ahead();
  if constexpr (kEight) {
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) prefetch_slot(g, ids[i], lines);
    const void* slots[8];
    for (std::size_t base = 0; base < n; base += 8) {
      const std::size_t m = std::min<std::size_t>(n - base, 8);
      for (std::size_t i = base + 8; i < std::min(n, base + 16); ++i) prefetch_slot(g, ids[i], lines);
      if (base + 8 >= n) ahead();
      for (std::size_t c = 0; c < m; ++c) slots[c] = data(ids[base + c]);
      // A group of one or two pays the eight-wide sums for nothing; the
      // single kernel has the same bits.
      if (m <= kAlone) {
        for (std::size_t c = 0; c < m; ++c) out[base + c] = Dist(query, slots[c], nullptr);
      } else {
        distances8_avx2(query, slots, m, out + base);
      }
    }
  } else {
    // Rows two ahead are on their way while one distance is computed.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) prefetch_slot(g, ids[i], lines);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 2 < n) prefetch_slot(g, ids[i + 2], lines);
      if (i + 1 == n) ahead();
      out[i] = Dist(query, data(ids[i]), nullptr);
    }
  }
}

template <float (*Dist)(const void*, const void*, const void*), bool kEight>
void distances(const Graph& g, const void* query, const hnswlib::tableint* ids, std::size_t n, std::size_t lines,
               float* out) {
  distances<Dist, kEight>(g, query, ids, n, lines, out, [] {});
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
__attribute__((noinline)) Scratch& scratch() {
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

// The lists while a build writes them. A reader copies a list between two
// reads of its point's version and copies again when a writer came between;
// while the version is odd a writer is at work (an insertion above the
// bottom layer keeps its own point's odd until its bottom list is written)
// and the reader waits on the point's lock instead, so it never meets a list
// not yet written. Readers write nothing shared.
// Every write holds the point's lock.
struct BuildLinks {
  Graph& g;
  std::atomic<std::uint32_t>* version;
  template <class Each>
  void operator()(hnswlib::tableint id, int level, Each&& each) const {
    hnswlib::tableint copy[64];
    for (;;) {
      const std::uint32_t before = version[id].load(std::memory_order_acquire);
      if (before & 1) {
        std::lock_guard lock(g.link_list_locks_[id]);
        ReadLinks{g}(id, level, each);
        return;
      }
      hnswlib::linklistsizeint* ll = level == 0 ? g.get_linklist0(id) : g.get_linklist(id, level);
      const std::size_t n = std::min<std::size_t>(
          std::atomic_ref(*reinterpret_cast<unsigned short*>(ll)).load(std::memory_order_acquire), std::size(copy));
      auto* ids = reinterpret_cast<hnswlib::tableint*>(ll + 1);
      for (std::size_t i = 0; i < n; ++i) copy[i] = std::atomic_ref(ids[i]).load(std::memory_order_acquire);
      if (version[id].load(std::memory_order_relaxed) != before) continue;
      for (std::size_t i = 0; i < n; ++i) each(copy[i]);
      return;
    }
  }
};

// Marks a point's lists as being written (its lock held) while in scope.
class Writing {
 public:
  explicit Writing(std::atomic<std::uint32_t>& v) : v_(v), was_(v.load(std::memory_order_relaxed)) {
    v_.store(was_ + 1, std::memory_order_relaxed);
  }
  ~Writing() { v_.store(was_ + 2, std::memory_order_release); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  std::atomic<std::uint32_t>& v_;
  std::uint32_t was_;
};

// Sets a list that unlocked readers may be copying: each store releases the
// version's odd value before it.
template <class Id>
void store_list(hnswlib::linklistsizeint* ll, std::size_t from, const Id* items, std::size_t n) noexcept {
  auto* ids = reinterpret_cast<hnswlib::tableint*>(ll + 1);
  for (std::size_t i = 0; i < n; ++i) {
    hnswlib::tableint id;
    if constexpr (std::is_same_v<Id, Hit>) id = items[i].second;
    else id = items[i];
    std::atomic_ref(ids[from + i]).store(id, std::memory_order_release);
  }
  std::atomic_ref(*reinterpret_cast<unsigned short*>(ll))
      .store(static_cast<unsigned short>(from + n), std::memory_order_release);
}

// The query slot coded for the coarse floor in sc.coarse; null without
// coarse rows or when the query cannot be floored.
const CoarseRows::Query* coarse_query(const CoarseRows* coarse, const void* query, Scratch& sc) {
  if (coarse == nullptr) return nullptr;
  const Header h = header_at(query);
  CoarseRows::prepare(sc.coarse, floats_at(query, h.width), h.norm);
  return sc.coarse.usable ? &sc.coarse : nullptr;
}

// Keeps, in order, the first `n` of `ids` whose floor is not already past
// `bound`, and starts loading their rows. The rest would be turned away on
// their exact distances too, as long as the bound can only fall before
// they would be measured. Returns how many are kept.
std::size_t unfloored(const Graph& g, const CoarseRows& coarse, const CoarseRows::Query& q, float bound,
                      hnswlib::tableint* ids, std::size_t n, std::size_t lines) noexcept {
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) coarse.prefetch(ids[i]);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) coarse.prefetch(ids[i + kAhead]);
    const hnswlib::tableint id = ids[i];
    if (coarse.floor(q, id) >= bound) continue;
    prefetch_slot(g, id, lines);
    ids[kept++] = id;
  }
  return kept;
}

// Greedy descent from layer `from` down to layer `to` (both included):
// moves to a nearer neighbour while there is one.
template <float (*Dist)(const void*, const void*, const void*), bool kEight, class Links>
void descend(const Graph& g, const void* query, hnswlib::tableint& cur, float& cur_dist, int from, int to,
             std::size_t lines, Scratch& sc, const Links& links, const CoarseRows* coarse,
             const CoarseRows::Query* cq) {
  // Distances depend on nothing the walk updates, so computing a whole
  // list's before using them in list order changes no step; nor does
  // leaving out the points floored past the distance to beat.
  std::vector<hnswlib::tableint>& ids = sc.fresh;
  for (int level = from; level >= to; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      std::size_t n = 0;
      links(cur, level, [&](hnswlib::tableint id) { ids[n++] = id; });
      if (cq != nullptr) n = unfloored(g, *coarse, *cq, cur_dist, ids.data(), n, lines);
      distances<Dist, kEight>(g, query, ids.data(), n, lines, sc.dist.data());
      for (std::size_t i = 0; i < n; ++i) {
        if (sc.dist[i] < cur_dist) {
          cur_dist = sc.dist[i];
          cur = ids[i];
          changed = true;
        }
      }
    }
  }
}

// The search of one layer from `start`, keeping the `ef` nearest points
// seen: leaves them in sc.best, a heap with the farthest on top.
template <float (*Dist)(const void*, const void*, const void*), bool kEight, class Links>
void search_layer(const Graph& g, const void* query, Hit start, int level, std::size_t ef, std::size_t lines,
                  hnswlib::VisitedList& visited, Scratch& sc, const Links& links, const CoarseRows* coarse,
                  const CoarseRows::Query* cq) {
  hnswlib::vl_type* seen = visited.mass;
  const hnswlib::vl_type tag = visited.curV;
  // `best` is a max-heap of the ef nearest; `todo` pops the nearest first
  // (stored negated, ties to the larger id, as the graph's own search).
  std::vector<Hit>& best = sc.best;
  std::vector<Hit>& todo = sc.todo;
  std::vector<hnswlib::tableint>& fresh = sc.fresh;
  constexpr bool kFinished = std::is_same_v<Links, ReadLinks>;
  best.clear();
  todo.clear();
  best.push_back(start);
  todo.emplace_back(-start.first, start.second);
  seen[start.second] = tag;
  float bound = start.first;
  if (cq == nullptr) coarse = nullptr;
  while (!todo.empty()) {
    const Hit next = todo.front();
    if (-next.first > bound) break;
    std::pop_heap(todo.begin(), todo.end());
    todo.pop_back();
    // Unless this batch finds a nearer point, the nearest one left open is
    // expanded next: its links are loaded now, and the rows of its first
    // unseen neighbours while this batch is measured. Only over a finished
    // graph, whose lists nobody writes.
    const bool guess = kFinished && level == 0 && lines != 0 && !todo.empty();
    if (guess) _mm_prefetch(g.get_linklist0(todo.front().second), _MM_HINT_T0);
    // With the list full, the next batch goes through the coarse rows
    // first: those are what to load.
    const bool full = coarse != nullptr && best.size() >= ef;
    auto ahead = [&] {
      if (!guess) return;
      const hnswlib::linklistsizeint* ll = g.get_linklist0(todo.front().second);
      const std::size_t n = g.getListCount(const_cast<hnswlib::linklistsizeint*>(ll));
      const auto* ids = reinterpret_cast<const hnswlib::tableint*>(ll + 1);
      for (std::size_t i = 0, issued = 0; i < n && issued < (full ? 16 : 8); ++i) {
        if (seen[ids[i]] == tag) continue;
        if (full)
          coarse->prefetch(ids[i]);
        else
          prefetch_slot(g, ids[i], lines);
        ++issued;
      }
    };
    // The neighbours not seen yet, in list order; only their rows are loaded.
    // Written without a branch: whether a neighbour was seen is a coin toss
    // the predictor loses.
    std::size_t count = 0;
    links(next.second, level, [&](hnswlib::tableint id) {
      const bool unseen = seen[id] != tag;
      seen[id] = tag;
      fresh[count] = id;
      count += unseen;
    });
    // With the list full, a point is kept only when nearer than the bound,
    // which only falls within a batch: the floor may leave points out.
    if (full) count = unfloored(g, *coarse, *cq, bound, fresh.data(), count, lines);
    distances<Dist, kEight>(g, query, fresh.data(), count, lines, sc.dist.data(), ahead);
    for (std::size_t i = 0; i < count; ++i) {
      const hnswlib::tableint id = fresh[i];
      const float d = sc.dist[i];
      if (best.size() < ef || bound > d) {
        bound = take_in(best, todo, Hit{d, id}, ef);
        // The nearest open candidate is expanded next: load its links now.
        if (level == 0 && lines != 0) _mm_prefetch(g.get_linklist0(todo.front().second), _MM_HINT_T0);
      }
    }
  }
}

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
std::size_t slot_lines(const Graph& g) noexcept {
  constexpr std::size_t kCachedBytes = std::size_t{8} << 20;
  if (g.max_elements_ * g.size_data_per_element_ <= kCachedBytes) return 0;
  return (g.data_size_ + 63) / 64 + 1;
}

void size_buffers(const Graph& g, Scratch& sc) {
  // One more than a full bottom list: a pruned list measures the newcomer too.
  const std::size_t most = std::max(g.maxM0_, g.maxM_) + 1;
  if (sc.dist.size() < most) sc.dist.resize(most);
  if (sc.fresh.size() < most) sc.fresh.resize(most);
}

// The graph walk: a greedy descent through the upper layers, then a search
// of the bottom layer keeping the `ef` nearest points seen. Returns up to
// `limit` of them, nearest first, as (label, distance). The order of equal
// distances is the graph's own, as in its own search.
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
std::vector<std::pair<std::size_t, float>> walk(const Graph& g, const void* query, std::size_t ef,
                                                std::size_t limit, Scratch& sc, const CoarseRows* coarse) {
  std::vector<std::pair<std::size_t, float>> out;
  if (g.cur_element_count == 0) return out;
  const std::size_t lines = slot_lines(g);
  size_buffers(g, sc);
  const ReadLinks links{g};
  hnswlib::tableint cur = g.enterpoint_node_;
  float cur_dist = Dist(query, g.getDataByInternalId(cur), nullptr);
  const CoarseRows::Query* cq = coarse_query(coarse, query, sc);
  descend<Dist, kEight>(g, query, cur, cur_dist, g.maxlevel_, 1, lines, sc, links, coarse, cq);

  const Visited visited(g);
  search_layer<Dist, kEight>(g, query, Hit{cur_dist, cur}, 0, ef, lines, *visited.list, sc, links, coarse, cq);
  std::vector<Hit>& best = sc.best;
  while (best.size() > limit) {
    std::pop_heap(best.begin(), best.end(), FartherFirst{});
    best.pop_back();
  }
  out.resize(best.size());
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = {static_cast<std::size_t>(g.getExternalLabel(best.front().second)), best.front().first};
    std::pop_heap(best.begin(), best.end(), FartherFirst{});
    best.pop_back();
  }
  return out;
}

// Nearest first; equal distances to the larger id, and a distance that is
// not a number after every other, so the order is total.
bool nearer(const Hit& a, const Hit& b) noexcept {
  const bool an = std::isnan(a.first), bn = std::isnan(b.first);
  if (an != bn) return bn;
  if (!an && a.first != b.first) return a.first < b.first;
  return a.second > b.second;
}

// Sorts sc.order nearest first and empties sc.kept; with fewer than `m`
// candidates keeps them all and says the choice is made.
bool order_candidates(std::size_t m, Scratch& sc) {
  std::sort(sc.order.begin(), sc.order.end(), nearer);
  sc.kept.clear();
  if (sc.order.size() >= m) return false;
  sc.kept = sc.order;
  return true;
}

// Whether one of `ids` is nearer to `row` than `bound`, eight at a time
// (the first nearer one settles it).
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
bool nearer_one(const Graph& g, const void* row, float bound, const std::vector<hnswlib::tableint>& ids,
                std::size_t lines) {
  float dist[8];
  for (std::size_t base = 0; base < ids.size(); base += 8) {
    const std::size_t n = std::min<std::size_t>(ids.size() - base, 8);
    distances<Dist, kEight>(g, row, ids.data() + base, n, lines, dist);
    for (std::size_t i = 0; i < n; ++i)
      if (dist[i] < bound) return true;
  }
  return false;
}

// The graph's neighbour choice over sc.order: nearest first, a candidate is
// kept unless a point already kept is nearer to it than it is to the point
// being linked; at most `m` are kept, and all of them when fewer than `m`
// are offered. Leaves the kept ones in sc.kept, nearest first.
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
void choose_neighbours(const Graph& g, std::size_t m, std::size_t lines, Scratch& sc) {
  if (order_candidates(m, sc)) return;
  std::vector<hnswlib::tableint>& ids = sc.ids;
  ids.clear();
  for (const Hit& c : sc.order) {
    if (sc.kept.size() >= m) break;
    if (nearer_one<Dist, kEight>(g, g.getDataByInternalId(c.second), c.first, ids, lines)) continue;
    sc.kept.push_back(c);
    ids.push_back(c.second);
  }
}

// The same choice as choose_neighbours over sc.order when every point in it
// but `newcomer` is a list that choice made itself (nothing appended since):
// each of those was kept against all nearer ones, so only the newcomer can
// turn one of them away, and only it needs measuring against the others.
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
void choose_with_newcomer(const Graph& g, std::size_t m, std::size_t lines, hnswlib::tableint newcomer,
                          Scratch& sc) {
  if (order_candidates(m, sc)) return;
  const std::vector<Hit>& order = sc.order;
  std::vector<Hit>& kept = sc.kept;
  std::size_t at = 0;
  while (order[at].second != newcomer) ++at;
  for (std::size_t i = 0; i < at; ++i) {
    if (kept.size() >= m) return;
    kept.push_back(order[i]);
  }
  if (kept.size() >= m) return;
  std::vector<hnswlib::tableint>& ids = sc.ids;
  ids.clear();
  for (const Hit& h : kept) ids.push_back(h.second);
  const bool keep = !nearer_one<Dist, kEight>(g, g.getDataByInternalId(newcomer), order[at].first, ids, lines);
  if (keep) kept.push_back(order[at]);
  for (std::size_t i = at + 1; i < order.size() && kept.size() < m; ++i) {
    // Measured from the farther point, as the full choice measures it.
    if (keep) {
      float d;
      distances<Dist, kEight>(g, g.getDataByInternalId(order[i].second), &newcomer, 1, lines, &d);
      if (d < order[i].first) continue;
    }
    kept.push_back(order[i]);
  }
}

// Which lists of a point (bit L: its list on layer L) came out of the
// neighbour choice unchanged. Read and written under the point's lock.
class ChosenLists {
 public:
  explicit ChosenLists(std::size_t n) : bits_(new std::uint32_t[n]()) {}
  bool chosen(hnswlib::tableint id, int level) const noexcept { return level < 32 && (bits_[id] >> level & 1u); }
  void set(hnswlib::tableint id, int level, bool chosen) noexcept {
    if (level >= 32) return;
    if (chosen)
      bits_[id] |= 1u << level;
    else
      bits_[id] &= ~(1u << level);
  }

 private:
  std::unique_ptr<std::uint32_t[]> bits_;
};

inline hnswlib::linklistsizeint* links_of(Graph& g, hnswlib::tableint id, int level) noexcept {
  return level == 0 ? g.get_linklist0(id) : g.get_linklist(id, level);
}

// Inserts point `c`, whose slot, label and layer are in place and whose
// lists are empty, below the entry point (the first point of the top layer).
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
void insert(Graph& g, hnswlib::tableint c, const BuildLinks& links, ChosenLists& chosen_lists,
            hnswlib::VisitedList& visited, Scratch& sc, const CoarseRows* coarse) {
  const int top = g.maxlevel_, own = g.element_levels_[c];
  // A search that reaches `c` through a layer it is already linked on must
  // wait to read its lower lists until they are written, rather than meet
  // them empty: a point above the bottom layer holds its lock (its version
  // odd) from here until its bottom list is written. A bottom-only point is
  // reached only once a neighbour links it, after its list is written, so it
  // marks just that write.
  // Why no wait closes a cycle: a short hold (one list written) waits for
  // nothing, so only the long holds matter. An insertion X working on
  // layer L waits only for a point Y it met on layer L, and Y is met there
  // only after Y linked itself into some list of layer L; so Y works on
  // layer L or below, and around a cycle every insertion works on one
  // layer L and has linked itself there. Then each waits in its neighbour
  // updates for a neighbour found by its search, before its own first link:
  // that neighbour linked first, and "linked first" cannot go round a cycle.
  std::unique_lock own_lists(g.link_list_locks_[c], std::defer_lock);
  std::optional<Writing> own_writing;
  auto mark_own = [&] {
    own_lists.lock();
    own_writing.emplace(links.version[c]);
  };
  if (own > 0) mark_own();
  const std::size_t lines = slot_lines(g);
  size_buffers(g, sc);
  const void* query = g.getDataByInternalId(c);
  hnswlib::tableint cur = g.enterpoint_node_;
  float cur_dist = Dist(query, g.getDataByInternalId(cur), nullptr);
  const CoarseRows::Query* cq = coarse_query(coarse, query, sc);
  if (own < top) descend<Dist, kEight>(g, query, cur, cur_dist, top, own + 1, lines, sc, links, coarse, cq);
  for (int level = std::min(own, top); level >= 0; --level) {
    visited.reset();
    search_layer<Dist, kEight>(g, query, Hit{cur_dist, cur}, level, g.ef_construction_, lines, visited, sc, links,
                               coarse, cq);
    sc.order.assign(sc.best.begin(), sc.best.end());
    choose_neighbours<Dist, kEight>(g, g.M_, lines, sc);
    std::swap(sc.chosen, sc.kept);
    const std::vector<Hit>& chosen = sc.chosen;
    if (!own_lists.owns_lock()) mark_own();
    store_list(links_of(g, c, level), 0, chosen.data(), chosen.size());
    // Fewer candidates than M are all taken, unchosen.
    chosen_lists.set(c, level, sc.order.size() >= g.M_);
    if (level == 0) {
      own_writing.reset();
      own_lists.unlock();
    }
    const std::size_t cap = level == 0 ? g.maxM0_ : g.maxM_;
    for (const Hit& nb : chosen) {
      std::lock_guard lock(g.link_list_locks_[nb.second]);
      const Writing writing(links.version[nb.second]);
      hnswlib::linklistsizeint* ll = links_of(g, nb.second, level);
      const auto* list = reinterpret_cast<const hnswlib::tableint*>(ll + 1);
      const std::size_t n = g.getListCount(ll);
      if (n < cap) {
        store_list(ll, n, &c, 1);
        chosen_lists.set(nb.second, level, false);
        continue;
      }
      // A full list keeps the neighbour's own choice among its links and
      // the newcomer, all measured from the neighbour.
      std::vector<hnswlib::tableint>& ids = sc.fresh;
      ids[0] = c;
      std::copy(list, list + n, ids.begin() + 1);
      distances<Dist, kEight>(g, g.getDataByInternalId(nb.second), ids.data(), n + 1, lines, sc.dist.data());
      sc.order.clear();
      for (std::size_t i = 0; i <= n; ++i) sc.order.emplace_back(sc.dist[i], ids[i]);
      if (chosen_lists.chosen(nb.second, level))
        choose_with_newcomer<Dist, kEight>(g, cap, lines, c, sc);
      else
        choose_neighbours<Dist, kEight>(g, cap, lines, sc);
      chosen_lists.set(nb.second, level, true);
      store_list(ll, 0, sc.kept.data(), sc.kept.size());
    }
    cur = chosen.front().second;
    cur_dist = chosen.front().first;
  }
}

// Places and inserts every point but the entry, on the data-parallel pool.
template <float (*Dist)(const void*, const void*, const void*), bool kEight, class Place>
void insert_all(Graph& g, std::size_t entry, const Place& place, const CoarseRows* coarse) {
  const std::unique_ptr<std::atomic<std::uint32_t>[]> version(new std::atomic<std::uint32_t>[g.cur_element_count]());
  const BuildLinks links{g, version.get()};
  ChosenLists chosen_lists(g.cur_element_count);
  // Points go in in their own order, each worker taking the next one: the
  // insertions running at once are neighbours in that order, and the graph
  // holds nearly every point before them.
  std::atomic<std::size_t> next{0};
  const std::size_t n = g.cur_element_count;
  par::for_each_index(par::concurrency(), 1, [&](std::size_t) {
    const Visited visited(g);
    Scratch& sc = scratch();
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      if (i == entry) continue;
      place(i);
      insert<Dist, kEight>(g, static_cast<hnswlib::tableint>(i), links, chosen_lists, *visited.list, sc, coarse);
    }
  });
}

// Each point's layer, drawn in point order from the build's seed on one
// thread: the layers of a build depend on its seed alone.
std::vector<int> draw_levels(std::size_t n, double mult, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<int> levels(n);
  for (int& l : levels) {
    // Uniform in (0, 1]: the logarithm stays finite.
    const double u = static_cast<double>((gen() >> 11) + 1) * 0x1.0p-53;
    l = static_cast<int>(-std::log(u) * mult);
  }
  return levels;
}

// A finished graph steered by byte codes: each point's codes in one block
// (a quarter of its row, whole cache lines at widths that are multiples of
// 64), its bottom list in another; the rows' norms are the rows' own. A distance
// reads the codes, an expansion the list; the rows (kept by the caller)
// rank a walk's final candidates exactly.
struct CodedGraph {
  std::size_t n = 0, width = 0, max0 = 0;
  std::size_t code_bytes = 0;  // per point, a whole number of blocks of 16
  std::size_t list_bytes = 0;  // per point: a count, then max0 ids
  std::size_t upper_size = 0;  // bytes per list above the bottom layer
  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> codes_block;
  std::unique_ptr<std::uint32_t, Free> lists_block;
  std::vector<char*> upper;  // each point's lists above the bottom one, owned
  // Points are numbered highest layer first: above_counts[L] of them reach
  // layer L + 1 or higher.
  std::vector<std::size_t> above_counts;
  std::vector<std::uint32_t> labels;
  std::uint32_t entry = 0;
  int top = 0;
  ByteCodes codes;
  float slack = 0.0f;  // four times the coded distances' typical error here

  CodedGraph() = default;
  CodedGraph(const CodedGraph&) = delete;
  CodedGraph& operator=(const CodedGraph&) = delete;
  ~CodedGraph() {
    for (char* p : upper) std::free(p);
  }

  int level(std::uint32_t id) const noexcept {
    int l = 0;
    while (l < static_cast<int>(above_counts.size()) && id < above_counts[static_cast<std::size_t>(l)]) ++l;
    return l;
  }
  const std::uint8_t* codes_of(std::uint32_t id) const noexcept { return codes_block.get() + id * code_bytes; }
  const std::uint32_t* bottom(std::uint32_t id, std::size_t& count) const noexcept {
    const std::uint32_t* l = lists_block.get() + id * (list_bytes / 4);
    count = l[0];
    return l + 1;
  }
  const std::uint32_t* above(std::uint32_t id, int level, std::size_t& count) const noexcept {
    const auto* l = reinterpret_cast<const std::uint32_t*>(upper[id] + (level - 1) * upper_size);
    count = l[0] & 0xFFFFu;
    return l + 1;
  }
  // The lines an expansion reads.
  __attribute__((always_inline)) void prefetch_links(std::uint32_t id) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(lists_block.get() + id * (list_bytes / 4));
    for (std::uintptr_t l = at & ~std::uintptr_t{63}; l < at + list_bytes; l += 64)
      _mm_prefetch(reinterpret_cast<const char*>(l), _MM_HINT_T0);
  }
  // The lines a distance reads.
  __attribute__((always_inline)) void prefetch(std::uint32_t id) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(codes_of(id));
    for (std::uintptr_t l = at & ~std::uintptr_t{63}; l < at + code_bytes; l += 64)
      _mm_prefetch(reinterpret_cast<const char*>(l), _MM_HINT_T0);
  }
};

template <class T>
std::unique_ptr<T, CodedGraph::Free> huge_block(std::size_t bytes) {
  // Rounded up to whole lines, with one more: the code kernel reads whole blocks.
  bytes = (bytes + 64 + 63) / 64 * 64;
  std::unique_ptr<T, CodedGraph::Free> p(static_cast<T*>(std::aligned_alloc(64, bytes)));
  if (!p) throw std::bad_alloc();
  prefer_huge_pages(p.get(), bytes);
  return p;
}

// The root mean square of coded minus exact distance from a spread of
// points to their first neighbours (rows[i] is point i's row).
float coded_error(const CodedGraph& c, const std::vector<const float*>& rows, const std::vector<float>& norms) {
  constexpr std::size_t kPairs = 512;
  const std::size_t every = std::max<std::size_t>(1, c.n / kPairs);
  ByteCodes::Query q;
  double sum = 0.0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < c.n; i += every) {
    std::size_t count = 0;
    const std::uint32_t* list = c.bottom(static_cast<std::uint32_t>(i), count);
    if (count == 0) continue;
    const std::span<const float> a{rows[i], c.width}, b{rows[list[0]], c.width};
    c.codes.prepare(q, a, norms[i]);
    const double d = static_cast<double>(ByteCodes::distance(q, c.codes_of(list[0]), 1.0f)) -
                     distance_of(dot(a, b), norms[i] * norms[list[0]]);
    sum += d * d;
    ++pairs;
  }
  return pairs == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(pairs)));
}

// The graph's lists and codes of its rows in the coded layout; the graph
// keeps nothing the coded one needs. All of g's points are inline slots of
// `width`. Points are numbered anew, the upper layers' first (highest
// first): every descent then reads one small stretch that stays cached.
std::unique_ptr<CodedGraph> to_coded(Graph& g, std::size_t width) {
  auto c = std::make_unique<CodedGraph>();
  const std::size_t n = g.cur_element_count;
  c->n = n;
  c->width = width;
  c->max0 = g.maxM0_;
  c->code_bytes = (width + 15) / 16 * 16;
  c->list_bytes = 4 * (1 + c->max0);
  c->upper_size = g.size_links_per_element_;
  std::vector<std::uint32_t> order(n), renamed(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return g.element_levels_[a] > g.element_levels_[b]; });
  for (std::size_t i = 0; i < n; ++i) renamed[order[i]] = static_cast<std::uint32_t>(i);
  c->above_counts.assign(static_cast<std::size_t>(g.maxlevel_), 0);
  for (std::size_t i = 0; i < n; ++i)
    for (int l = 0; l < g.element_levels_[i]; ++l) ++c->above_counts[static_cast<std::size_t>(l)];
  // Codes of the rows' directions: the walk's distances need no row norm.
  std::vector<const float*> rows(n);
  std::vector<float> scales(n);
  std::vector<float> norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = static_cast<hnswlib::tableint>(order[i]);
    rows[i] = floats_at(g.getDataByInternalId(id), static_cast<std::uint32_t>(width)).data();
    norms[i] = header_at(g.getDataByInternalId(id)).norm;
    scales[i] = norms[i] > 0.0f ? 1.0f / norms[i] : 0.0f;
  }
  c->codes = ByteCodes(width, rows, scales);
  c->codes_block = huge_block<std::uint8_t>(n * c->code_bytes);
  c->lists_block = huge_block<std::uint32_t>(n * c->list_bytes);
  c->upper.assign(n, nullptr);
  c->labels.resize(n);
  par::for_each_index(n, 512, [&](std::size_t i) {
    const auto id = static_cast<hnswlib::tableint>(order[i]);
    std::uint32_t* list = c->lists_block.get() + i * (c->list_bytes / 4);
    std::fill(list, list + c->list_bytes / 4, 0u);
    const hnswlib::linklistsizeint* ll = g.get_linklist0(id);
    const std::uint32_t count = g.getListCount(const_cast<hnswlib::linklistsizeint*>(ll));
    list[0] = count;
    const auto* from = reinterpret_cast<const hnswlib::tableint*>(ll + 1);
    for (std::uint32_t k = 0; k < count; ++k) list[1 + k] = renamed[from[k]];
    c->codes.encode(rows[i], scales[i], c->codes_block.get() + i * c->code_bytes);
    c->labels[i] = static_cast<std::uint32_t>(g.getExternalLabel(id));
    // The upper lists change hands, renamed: the graph no longer frees them.
    if (const int top = g.element_levels_[id]; top > 0) {
      char* lists = g.linkLists_[id];
      for (int level = 1; level <= top; ++level) {
        auto* l = reinterpret_cast<std::uint32_t*>(lists + (level - 1) * c->upper_size);
        const std::uint32_t m = l[0] & 0xFFFFu;
        for (std::uint32_t k = 0; k < m; ++k) l[1 + k] = renamed[l[1 + k]];
      }
      c->upper[i] = lists;
    }
  });
  for (std::size_t i = 0; i < n; ++i)
    if (g.element_levels_[i] > 0) {
      g.linkLists_[i] = nullptr;
      g.element_levels_[i] = 0;
    }
  c->entry = renamed[g.enterpoint_node_];
  c->top = g.maxlevel_;
  c->slack = 4.0f * coded_error(*c, rows, norms);
  return c;
}

// A thread's visited tags for a coded walk over `n` points: a fresh tag per
// walk, the marks cleared only when the tags wrap.
std::uint16_t next_tag(Scratch& sc, std::size_t n) {
  if (sc.seen.size() < n) {
    sc.seen.assign(n, 0);
    sc.tag = 0;
  }
  if (++sc.tag == 0) {
    std::fill(sc.seen.begin(), sc.seen.end(), std::uint16_t{0});
    sc.tag = 1;
  }
  return sc.tag;
}

// The walk over a coded graph with `dist(id)` as its distance: greedy
// through the upper layers, then the bottom layer keeping the ef nearest
// in sc.best (farthest on top).
template <class Dist>
__attribute__((always_inline)) inline void coded_walk(const CodedGraph& c, std::size_t ef, Scratch& sc,
                                                      const Dist& dist) {
  constexpr std::size_t kAhead = 4;
  std::uint32_t cur = c.entry;
  float cur_dist = dist(cur);
  std::vector<hnswlib::tableint>& ids = sc.fresh;
  for (int level = c.top; level >= 1; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      std::size_t n = 0;
      const std::uint32_t* list = c.above(cur, level, n);
      std::copy(list, list + n, ids.begin());
      for (std::size_t i = 0; i < std::min(n, kAhead); ++i) c.prefetch(ids[i]);
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) c.prefetch(ids[i + kAhead]);
        const float d = dist(ids[i]);
        if (d < cur_dist) {
          cur_dist = d;
          cur = ids[i];
          changed = true;
        }
      }
    }
  }
  const std::uint16_t tag = next_tag(sc, c.n);
  std::uint16_t* seen = sc.seen.data();
  std::vector<Hit>& best = sc.best;
  std::vector<Hit>& todo = sc.todo;
  best.clear();
  todo.clear();
  best.emplace_back(cur_dist, cur);
  todo.emplace_back(-cur_dist, cur);
  seen[cur] = tag;
  // Coded distances stray from the exact ones: a point just past the bound
  // may belong inside it, so the walk takes in what lies within the slack.
  const float slack = c.slack;
  float bound = cur_dist;
  while (!todo.empty()) {
    const Hit next = todo.front();
    if (-next.first > bound + slack) break;
    std::pop_heap(todo.begin(), todo.end());
    todo.pop_back();
    std::size_t n = 0;
    const std::uint32_t* list = c.bottom(next.second, n);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t id = list[i];
      const bool unseen = seen[id] != tag;
      seen[id] = tag;
      ids[count] = id;
      count += unseen;
    }
    for (std::size_t i = 0; i < std::min(count, kAhead); ++i) c.prefetch(ids[i]);
    bool guessed = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        c.prefetch(ids[i + kAhead]);
      } else if (!guessed && !todo.empty()) {
        // Unless this batch finds a nearer point, the nearest one open is
        // expanded next: its first unseen neighbours are loaded meanwhile.
        guessed = true;
        std::size_t m = 0, issued = 0;
        const std::uint32_t* guess = c.bottom(todo.front().second, m);
        for (std::size_t k = 0; k < m && issued < kAhead; ++k)
          if (seen[guess[k]] != tag) {
            c.prefetch(guess[k]);
            ++issued;
          }
      }
      const std::uint32_t id = ids[i];
      const float d = dist(id);
      if (best.size() < ef || bound + slack > d) {
        bound = take_in(best, todo, Hit{d, id}, ef);
        // The nearest open candidate is expanded next.
        c.prefetch_links(todo.front().second);
      }
    }
  }
}

// The exact distance from `q` to a row, with the bits of the inline slots'.
float exact_distance(std::span<const float> q, float q_norm, std::span<const float> row, float row_norm) noexcept {
  if (q.size() == row.size()) {
    const float d = kHasAvx2 ? dot_avx2(q.data(), row.data(), q.size()) : dot(q, row);
    return distance_of(d, q_norm * row_norm);
  }
  const DotNorms d = dot_norms(q, row);
  return distance_of(d.dot, std::sqrt(d.aa) * std::sqrt(d.bb));
}

// The walk on the codes (of the rows' directions, so of norm 1), with the
// code kernel inlined where the CPU has AVX2.
struct CodeDistance {
  const CodedGraph& c;
  const ByteCodes::Query& q;
  __attribute__((target("avx2"))) float operator()(std::uint32_t id) const noexcept {
    return ByteCodes::distance_avx2(q, c.codes_of(id), 1.0f);
  }
};

__attribute__((target("avx2"))) void coded_walk_avx2(const CodedGraph& c, std::size_t ef, Scratch& sc) {
  coded_walk(c, ef, sc, CodeDistance{c, sc.codes});
}

void coded_walk_plain(const CodedGraph& c, std::size_t ef, Scratch& sc) {
  const ByteCodes::Query& q = sc.codes;
  coded_walk(c, ef, sc, [&](std::uint32_t id) {
    return ByteCodes::distance(q, c.codes_of(id), 1.0f);
  });
}

// A search of a coded graph: the walk on the codes (or, for a query of
// another width, on the rows), then its nearest candidates measured exactly
// from their rows, in the walk's order, until the next one's coded distance
// is past the limit-th exact one by more than twice the largest error the
// codes have shown: the rest could not come in. Up to `limit` of them,
// nearest by exact distance first, the walk's order breaking ties.
std::vector<std::pair<std::size_t, float>> coded_search(const CodedGraph& c, const FloatRows& rows,
                                                        std::span<const float> query, std::size_t ef,
                                                        std::size_t limit) {
  Scratch& sc = scratch();
  if (sc.fresh.size() < c.max0 + 1) sc.fresh.resize(c.max0 + 1);
  const float q_norm = norm(query);
  auto row_of = [&](std::uint32_t id) { return rows.row(c.labels[id]); };
  auto norm_of = [&](std::uint32_t id) { return rows.norms[c.labels[id]]; };
  const bool coded = query.size() == c.width;
  if (coded) {
    c.codes.prepare(sc.codes, query, q_norm);
    if (kHasAvx2)
      coded_walk_avx2(c, ef, sc);
    else
      coded_walk_plain(c, ef, sc);
  } else {
    coded_walk(c, ef, sc, [&](std::uint32_t id) { return exact_distance(query, q_norm, row_of(id), norm_of(id)); });
  }
  std::vector<Hit>& best = sc.best;
  std::sort_heap(best.begin(), best.end(), FartherFirst{});
  std::vector<Hit>& ranked = sc.order;
  ranked.clear();
  constexpr std::size_t kAhead = 4;
  const std::size_t row_lines = (c.width * sizeof(float) + 63) / 64 + 1;
  auto fetch = [&](std::uint32_t id) {
    const char* p = reinterpret_cast<const char*>(row_of(id).data());
    for (std::size_t l = 0; l < row_lines; ++l) _mm_prefetch(p + 64 * l, _MM_HINT_T0);
  };
  for (std::size_t i = 0; i < std::min(best.size(), kAhead); ++i) fetch(best[i].second);
  // `kept` holds the limit nearest exact distances so far (farthest on top).
  std::vector<float>& kept = sc.dist;
  kept.clear();
  float error = 0.0f;
  for (std::size_t i = 0; i < best.size(); ++i) {
    if (coded && kept.size() >= limit && best[i].first > kept.front() + 2.0f * error) break;
    if (i + kAhead < best.size()) fetch(best[i + kAhead].second);
    const std::uint32_t id = best[i].second;
    const float d = exact_distance(query, q_norm, row_of(id), norm_of(id));
    error = std::max(error, std::fabs(d - best[i].first));
    ranked.emplace_back(d, id);
    if (kept.size() < limit || d < kept.front()) {
      kept.push_back(d);
      std::push_heap(kept.begin(), kept.end());
      if (kept.size() > limit) {
        std::pop_heap(kept.begin(), kept.end());
        kept.pop_back();
      }
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Hit& a, const Hit& b) { return a.first < b.first; });
  std::vector<std::pair<std::size_t, float>> out;
  out.reserve(std::min(limit, ranked.size()));
  for (std::size_t i = 0; i < ranked.size() && out.size() < limit; ++i)
    out.emplace_back(c.labels[ranked[i].second], ranked[i].first);
  return out;
}

// Every component finite and the norm too (a NaN or an infinity anywhere
// makes the norm so).
bool finite_row(std::span<const float> v) noexcept { return std::isfinite(norm(v)); }

}  // namespace

float prefix_cosine_distance(std::span<const float> a, std::span<const float> b) noexcept {
  const DotNorms d = dot_norms(a, b);
  return distance_of(d.dot, std::sqrt(d.aa) * std::sqrt(d.bb));
}

struct HnswIndex::Impl {
  std::vector<float> data;  // rows of the apart layout only
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
  std::size_t ef_search = 1;
  std::size_t slot_floats = 0;
  bool inline_rows = true;
  // Inline rows of a graph too large for the cache, coded coarsely.
  std::unique_ptr<CoarseRows> coarse;
  // Values of the rows left out of the graph (not finite), in order.
  std::vector<std::size_t> unlinked;
  // In place of `graph` once built, where codes steer the walks; it ranks
  // with `rows` (the caller's, or `own_rows`).
  std::unique_ptr<CodedGraph> coded;
  const FloatRows* rows = nullptr;
  std::unique_ptr<FloatRows> own_rows;

  template <class Rows>
  void build(const Rows& rows, std::size_t ef_construction, std::uint64_t seed, Coarse coarse_rows, Walk walk);
};

template <class Rows>
void HnswIndex::Impl::build(const Rows& rows, std::size_t ef_construction, std::uint64_t seed, Coarse coarse_rows,
                            Walk walk) {
  Impl& m = *this;
  // A row with a NaN or an infinity, or whose norm overflows, has no
  // distance that orders it: linked, its comparisons would steer the build
  // and every walk at random. Graph point j is the j-th finite row.
  std::vector<std::size_t> linked;
  linked.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) (finite_row(rows[i]) ? linked : m.unlinked).push_back(i);
  if (linked.empty()) return;
  m.inline_rows = fits_inline(rows, m.slot_floats);
  std::vector<std::size_t> offsets;
  if (m.inline_rows) {
    m.space = std::make_unique<InlineSpace>(m.slot_floats);
  } else {
    offsets.reserve(linked.size());
    std::size_t total = 0;
    for (std::size_t i : linked) {
      offsets.push_back(total);
      total += rows[i].size();
    }
    m.data.reserve(total);
    for (std::size_t i : linked) m.data.insert(m.data.end(), rows[i].begin(), rows[i].end());
    m.space = std::make_unique<RecordSpace>();
  }
  const std::size_t n = linked.size();
  m.graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(m.space.get(), n, 16, ef_construction,
                                                              static_cast<std::size_t>(seed));
  m.graph->setEf(ef_search);
  prefer_huge_pages(*m.graph);
  Graph& g = *m.graph;
  // Narrower rows come from memory fast enough that the coarse pass costs
  // about what it saves (measured even at 256 floats, a loss at 128).
  constexpr std::size_t kCoarseWidth = 256;
  const bool wide_and_large = slot_lines(g) != 0 && m.slot_floats > kCoarseWidth;
  // The coarse rows speed the build's own searches too.
  const bool use_coarse = coarse_rows == Coarse::automatic ? wide_and_large : coarse_rows == Coarse::always;
  bool one_width = m.inline_rows;
  for (std::size_t i = 0; one_width && i < n; ++i) one_width = rows[linked[i]].size() == m.slot_floats;
  // Codes pay for rows wide enough that reading them dominates a distance:
  // wide rows always, narrower ones once the graph outgrows the cache
  // (measured at 1,000 x 128 the exact walk is faster, at 100,000 x 128
  // the coded one).
  constexpr std::size_t kCodesWidth = 64;
  const bool codes_pay = m.slot_floats > kCoarseWidth || (slot_lines(g) != 0 && m.slot_floats >= kCodesWidth);
  const bool use_codes = one_width && m.slot_floats > 0 && (walk == Walk::automatic ? codes_pay : walk == Walk::coded);
  if (m.inline_rows && use_coarse) m.coarse = std::make_unique<CoarseRows>(n, m.slot_floats);
  const std::vector<int> levels = draw_levels(n, g.mult_, seed);
  for (std::size_t i = 0; i < n; ++i) {
    g.element_levels_[i] = levels[i];
    if (levels[i] > 0) {
      g.linkLists_[i] = static_cast<char*>(std::calloc(1, g.size_links_per_element_ * levels[i] + 1));
      if (g.linkLists_[i] == nullptr) throw std::bad_alloc();
    }
    // The graph frees the lists of its first cur_element_count points.
    g.cur_element_count = i + 1;
  }
  // Point i is element i. Its slot, label and empty lists are written before
  // any list links to it.
  auto place = [&](std::size_t i) {
    char* element = g.data_level0_memory_ + i * g.size_data_per_element_;
    std::memset(element, 0, g.size_data_per_element_);
    const auto label = static_cast<hnswlib::labeltype>(linked[i]);
    std::memcpy(g.getExternalLabeLp(static_cast<hnswlib::tableint>(i)), &label, sizeof label);
    char* data = g.getDataByInternalId(static_cast<hnswlib::tableint>(i));
    const std::span<const float> row = rows[linked[i]];
    if (m.inline_rows) {
      write_slot(row, data);
      if (m.coarse) m.coarse->write(i, row, header_at(data).norm);
    } else {
      const Record rec = record_of({m.data.data() + offsets[i], row.size()});
      std::memcpy(data, &rec, sizeof rec);
    }
  };
  // The first point of the top layer goes in first and stays the entry, so
  // no insertion moves it; the rest insert concurrently.
  const auto entry = static_cast<std::size_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
  place(entry);
  g.enterpoint_node_ = static_cast<hnswlib::tableint>(entry);
  g.maxlevel_ = levels[entry];
  if (m.inline_rows && kHasAvx2)
    insert_all<&inline_distance_avx2, true>(g, entry, place, m.coarse.get());
  else if (m.inline_rows)
    insert_all<&inline_distance, false>(g, entry, place, m.coarse.get());
  else
    insert_all<&record_distance, false>(g, entry, place, nullptr);
  if (!use_codes) return;
  m.coded = to_coded(g, m.slot_floats);
  m.coarse.reset();
  m.graph.reset();
  m.space.reset();
  // The build's scratch, spread over the workers' heaps, was three times
  // what the coded graph keeps: its freed pages go back to the system.
  malloc_trim(0);
}

HnswIndex::HnswIndex(std::span<const std::vector<float>> rows, std::size_t ef_construction, std::size_t ef_search,
                     std::uint64_t seed, Coarse coarse, Walk walk)
    : impl_(std::make_unique<Impl>()), count_(rows.size()) {
  if (rows.size() > kMaxPoints) throw std::length_error("too many points for the index");
  impl_->ef_search = ef_search;
  impl_->build(VectorRows{rows}, ef_construction, seed, coarse, walk);
  if (impl_->coded) {
    // A coded graph ranks with rows of its own here.
    auto own = std::make_unique<FloatRows>();
    own->append(rows);
    impl_->own_rows = std::move(own);
    impl_->rows = impl_->own_rows.get();
  }
}

HnswIndex::HnswIndex(const FloatRows& rows, std::size_t ef_construction, std::size_t ef_search, std::uint64_t seed,
                     Coarse coarse, Walk walk)
    : impl_(std::make_unique<Impl>()), count_(rows.size()) {
  if (rows.size() > kMaxPoints) throw std::length_error("too many points for the index");
  impl_->ef_search = ef_search;
  impl_->rows = &rows;
  impl_->build(PackedRows{rows}, ef_construction, seed, coarse, walk);
}

HnswIndex::~HnswIndex() = default;

std::vector<int> HnswIndex::layers() const {
  std::vector<int> out(count_, -1);
  if (const CodedGraph* c = impl_->coded.get()) {
    for (std::size_t i = 0; i < c->n; ++i) out[c->labels[i]] = c->level(static_cast<std::uint32_t>(i));
    return out;
  }
  if (!impl_->graph) return out;
  const Graph& g = *impl_->graph;
  for (std::size_t i = 0; i < g.cur_element_count; ++i)
    out[g.getExternalLabel(static_cast<hnswlib::tableint>(i))] = g.element_levels_[i];
  return out;
}

std::vector<std::pair<std::size_t, float>> HnswIndex::search(std::span<const float> query, std::size_t limit,
                                                             std::size_t ef) const {
  const Impl& m = *impl_;
  if (ef == 0) ef = m.ef_search;
  limit = std::min(limit, ef);
  // Nothing is near a query that is not finite.
  if (limit == 0 || !finite_row(query)) return {};
  std::vector<std::pair<std::size_t, float>> out;
  // The walk keeps ef candidates whatever the limit; the limit only
  // cuts the answer to the first `limit` of the full list.
  if (m.coded) {
    out = coded_search(*m.coded, *m.rows, query, ef, limit);
  } else if (m.graph && m.inline_rows) {
    // A query wider than the slots still fits: the distance reads its own width.
    Scratch& sc = scratch();
    fill_slot(query, 0, sc.query);
    out = kHasAvx2 ? walk<&inline_distance_avx2, true>(*m.graph, sc.query.data(), ef, limit, sc, m.coarse.get())
                   : walk<&inline_distance, false>(*m.graph, sc.query.data(), ef, limit, sc, m.coarse.get());
  } else if (m.graph) {
    const Record rec = record_of(query);
    out = walk<&record_distance, false>(*m.graph, &rec, ef, limit, scratch(), nullptr);
  }
  // Rows left out of the graph have no distance: after every linked one.
  for (std::size_t i = 0; i < m.unlinked.size() && out.size() < limit; ++i)
    out.emplace_back(m.unlinked[i], std::numeric_limits<float>::quiet_NaN());
  return out;
}

}  // namespace qv::vec
