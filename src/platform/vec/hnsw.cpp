#include "vec/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <hnswlib/hnswlib.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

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

float record_distance(const void* pa, const void* pb, const void*) {
  const auto& a = *static_cast<const Record*>(pa);
  const auto& b = *static_cast<const Record*>(pb);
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

// vec::dot's sixteen lanes written out for AVX2 so the distance inlines
// them: the same lanes, each product rounded before its add (no fused
// multiply-add), the tail past the last whole block summed in order.
struct Lanes {
  __m256 lo, hi;
  float tail;
};

__attribute__((target("avx2"))) inline Lanes lanes_avx2(const float* a, const float* b, std::size_t n) noexcept {
  Lanes l{_mm256_setzero_ps(), _mm256_setzero_ps(), 0.0f};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    l.lo = _mm256_add_ps(l.lo, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    l.hi = _mm256_add_ps(l.hi, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  for (; i < n; ++i) l.tail += a[i] * b[i];
  return l;
}

// The same closing sum as vec::dot: the tail, then the lanes in order.
__attribute__((target("avx2"))) inline float dot_avx2(const float* a, const float* b, std::size_t n) noexcept {
  const Lanes l = lanes_avx2(a, b, n);
  alignas(32) float d[16];
  _mm256_store_ps(d, l.lo);
  _mm256_store_ps(d + 8, l.hi);
  float r = l.tail;
  for (float x : d) r += x;
  return r;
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
// the bits of inline_distance_avx2: each slot's lanes and tail as there, but
// the sixteen closing adds and the division run across the eight slots side
// by side instead of one long chain per slot.
__attribute__((target("avx2"))) void distances8_avx2(const void* query, const void* const* slots, std::size_t m,
                                                     float* out) noexcept {
  const Header q = header_at(query);
  const float* a = floats_at(query, q.width).data();
  const std::size_t n = q.width;
  __m256 lo[8], hi[8];
  alignas(32) float tail[8], norms[8];
  bool odd[8];
  for (std::size_t c = 0; c < 8; ++c) {
    lo[c] = hi[c] = _mm256_setzero_ps();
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
    lo[c] = l.lo;
    hi[c] = l.hi;
    tail[c] = l.tail;
  }
  __m256 cols[8];
  __m256 sum = _mm256_load_ps(tail);
  transpose8(lo, cols);
  for (const __m256& col : cols) sum = _mm256_add_ps(sum, col);
  transpose8(hi, cols);
  for (const __m256& col : cols) sum = _mm256_add_ps(sum, col);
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

// Writes `v` as a slot of `slot_floats` floats (header first; unused room
// zeroed so no slot holds stray bytes).
void fill_slot(std::span<const float> v, std::size_t slot_floats, std::vector<char>& out) {
  if (v.size() > UINT32_MAX) throw std::length_error("vector too wide");
  out.assign(kHeader + std::max(slot_floats, v.size()) * sizeof(float), 0);
  const Header h{static_cast<std::uint32_t>(v.size()), norm(v)};
  std::memcpy(out.data(), &h, kHeader);
  if (!v.empty()) std::memcpy(out.data() + kHeader, v.data(), v.size() * sizeof(float));
}

// Inline slots are sized for the widest row; mixed widths that would waste
// more than the rows themselves take up keep their rows apart instead.
bool fits_inline(std::span<const std::vector<float>> rows, std::size_t& widest) {
  std::size_t total = 0;
  widest = 0;
  for (const auto& r : rows) {
    total += r.size();
    widest = std::max(widest, r.size());
  }
  if (widest > UINT32_MAX) return false;
  const std::size_t n = rows.size();
  return widest == 0 || widest <= (2 * total + n) / n;
}

using Graph = hnswlib::HierarchicalNSW<float>;

// A walk touches elements all over the graph's block: backed by 2 MB pages
// it misses the TLB far less. Only advice, given before the block is first
// written (the graph allocates it untouched); the kernel may ignore it.
void prefer_huge_pages(const Graph& g) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(g.data_level0_memory_);
  const std::uintptr_t end = begin + g.max_elements_ * g.size_data_per_element_;
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1), to = end & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

using Hit = std::pair<float, hnswlib::tableint>;

struct FartherFirst {
  bool operator()(const Hit& a, const Hit& b) const noexcept { return a.first < b.first; }
};

// Loads every cache line of a point's slot ahead of its distance: the
// hardware fetches only the first one on time.
inline void prefetch_slot(const Graph& g, hnswlib::tableint id, std::size_t lines) noexcept {
  const char* p = g.data_level0_memory_ + id * g.size_data_per_element_ + g.offsetData_;
  for (std::size_t i = 0; i < lines; ++i) __builtin_prefetch(p + 64 * i, 0, 3);
}

// The graph walk: a greedy descent through the upper layers, then a search
// of the bottom layer keeping the `ef` nearest points seen. Returns up to
// `limit` of them, nearest first, as (label, distance). The order of equal
// distances is the graph's own, as in its own search.
// Distances from the query to the listed points, in list order; a group of
// eight is computed while the rows of the next one are on their way.
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
void distances(const Graph& g, const void* query, const hnswlib::tableint* ids, std::size_t n, std::size_t lines,
               float* out) {
  auto data = [&](hnswlib::tableint id) { return g.getDataByInternalId(id); };
  if constexpr (kEight) {
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) prefetch_slot(g, ids[i], lines);
    const void* slots[8];
    for (std::size_t base = 0; base < n; base += 8) {
      const std::size_t m = std::min<std::size_t>(n - base, 8);
      for (std::size_t i = base + 8; i < std::min(n, base + 16); ++i) prefetch_slot(g, ids[i], lines);
      for (std::size_t c = 0; c < m; ++c) slots[c] = data(ids[base + c]);
      distances8_avx2(query, slots, m, out + base);
    }
  } else {
    // Rows two ahead are on their way while one distance is computed.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) prefetch_slot(g, ids[i], lines);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 2 < n) prefetch_slot(g, ids[i + 2], lines);
      out[i] = Dist(query, data(ids[i]), nullptr);
    }
  }
}

// A thread's buffers for its searches, reached once per search (each
// thread-local access from this library is a call).
struct Scratch {
  std::vector<char> query;
  std::vector<float> dist;
  std::vector<Hit> best, todo;
  std::vector<hnswlib::tableint> fresh;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

template <float (*Dist)(const void*, const void*, const void*), bool kEight>
std::vector<std::pair<std::size_t, float>> walk(const Graph& g, const void* query, std::size_t ef,
                                                std::size_t limit, Scratch& sc) {
  std::vector<std::pair<std::size_t, float>> out;
  if (g.cur_element_count == 0) return out;
  const std::size_t lines = (g.data_size_ + 63) / 64 + 1;
  auto data = [&](hnswlib::tableint id) { return g.getDataByInternalId(id); };
  // Distances depend on nothing the walk updates, so computing a whole
  // list's before using them in list order changes no step.
  std::vector<float>& dist = sc.dist;
  dist.resize(std::max(g.maxM0_, g.maxM_));
  hnswlib::tableint cur = g.enterpoint_node_;
  float cur_dist = Dist(query, data(cur), nullptr);
  for (int level = g.maxlevel_; level > 0; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      const hnswlib::linklistsizeint* links = g.get_linklist(cur, level);
      const std::size_t n = g.getListCount(const_cast<hnswlib::linklistsizeint*>(links));
      const auto* ids = reinterpret_cast<const hnswlib::tableint*>(links + 1);
      distances<Dist, kEight>(g, query, ids, n, lines, dist.data());
      for (std::size_t i = 0; i < n; ++i) {
        const float d = dist[i];
        if (d < cur_dist) {
          cur_dist = d;
          cur = ids[i];
          changed = true;
        }
      }
    }
  }

  hnswlib::VisitedList* visited = g.visited_list_pool_->getFreeVisitedList();
  struct Release {
    const Graph& g;
    hnswlib::VisitedList* v;
    ~Release() { g.visited_list_pool_->releaseVisitedList(v); }
  } release{g, visited};
  hnswlib::vl_type* seen = visited->mass;
  const hnswlib::vl_type tag = visited->curV;

  // `best` is a max-heap of the ef nearest; `todo` pops the nearest first
  // (stored negated, ties to the larger id, as the graph's own search).
  std::vector<Hit>& best = sc.best;
  std::vector<Hit>& todo = sc.todo;
  std::vector<hnswlib::tableint>& fresh = sc.fresh;
  fresh.resize(std::max(g.maxM0_, g.maxM_));
  best.clear();
  todo.clear();
  best.emplace_back(cur_dist, cur);
  todo.emplace_back(-cur_dist, cur);
  seen[cur] = tag;
  float bound = cur_dist;
  while (!todo.empty()) {
    const Hit next = todo.front();
    if (-next.first > bound) break;
    std::pop_heap(todo.begin(), todo.end());
    todo.pop_back();
    const hnswlib::linklistsizeint* links = g.get_linklist0(next.second);
    const std::size_t n = g.getListCount(const_cast<hnswlib::linklistsizeint*>(links));
    const auto* ids = reinterpret_cast<const hnswlib::tableint*>(links + 1);
    // The neighbours not seen yet, in list order; only their rows are loaded.
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const hnswlib::tableint id = ids[i];
      if (seen[id] == tag) continue;
      seen[id] = tag;
      fresh[count++] = id;
    }
    distances<Dist, kEight>(g, query, fresh.data(), count, lines, dist.data());
    for (std::size_t i = 0; i < count; ++i) {
      const hnswlib::tableint id = fresh[i];
      const float d = dist[i];
      if (best.size() < ef || bound > d) {
        todo.emplace_back(-d, id);
        std::push_heap(todo.begin(), todo.end());
        best.emplace_back(d, id);
        std::push_heap(best.begin(), best.end(), FartherFirst{});
        if (best.size() > ef) {
          std::pop_heap(best.begin(), best.end(), FartherFirst{});
          best.pop_back();
        }
        bound = best.front().first;
        // The nearest open candidate is expanded next: load its links now.
        __builtin_prefetch(g.get_linklist0(todo.front().second), 0, 3);
      }
    }
  }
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
};

HnswIndex::HnswIndex(std::span<const std::vector<float>> rows, std::size_t ef_construction, std::size_t ef_search,
                     std::uint64_t seed)
    : impl_(std::make_unique<Impl>()), count_(rows.size()) {
  if (rows.size() > kMaxPoints) throw std::length_error("too many points for the index");
  impl_->ef_search = ef_search;
  if (rows.empty()) return;
  Impl& m = *impl_;
  m.inline_rows = fits_inline(rows, m.slot_floats);
  std::vector<std::size_t> offsets;
  if (m.inline_rows) {
    m.space = std::make_unique<InlineSpace>(m.slot_floats);
  } else {
    offsets.reserve(rows.size());
    std::size_t total = 0;
    for (const auto& r : rows) {
      offsets.push_back(total);
      total += r.size();
    }
    m.data.reserve(total);
    for (const auto& r : rows) m.data.insert(m.data.end(), r.begin(), r.end());
    m.space = std::make_unique<RecordSpace>();
  }
  m.graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(m.space.get(), rows.size(), 16, ef_construction,
                                                              static_cast<std::size_t>(seed));
  m.graph->setEf(ef_search);
  prefer_huge_pages(*m.graph);
  auto add = [&](std::size_t i, std::vector<char>& slot) {
    if (m.inline_rows) {
      fill_slot(rows[i], m.slot_floats, slot);
      m.graph->addPoint(slot.data(), static_cast<hnswlib::labeltype>(i));
    } else {
      const Record rec = record_of({m.data.data() + offsets[i], rows[i].size()});
      m.graph->addPoint(&rec, static_cast<hnswlib::labeltype>(i));
    }
  };
  // The first point becomes the entry; the rest insert concurrently.
  std::vector<char> first;
  add(0, first);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(1, rows.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<char> slot;
    for (std::size_t i = r.begin(); i != r.end(); ++i) add(i, slot);
  });
}

HnswIndex::~HnswIndex() = default;

std::vector<std::pair<std::size_t, float>> HnswIndex::search(std::span<const float> query, std::size_t limit) const {
  const Impl& m = *impl_;
  limit = std::min(limit, m.ef_search);
  if (!m.graph || limit == 0) return {};
  // The walk keeps ef_search candidates whatever the limit; the limit only
  // cuts the answer to the first `limit` of the full list.
  if (m.inline_rows) {
    // A query wider than the slots still fits: the distance reads its own width.
    Scratch& sc = scratch();
    fill_slot(query, 0, sc.query);
    if (kHasAvx2) return walk<&inline_distance_avx2, true>(*m.graph, sc.query.data(), m.ef_search, limit, sc);
    return walk<&inline_distance, false>(*m.graph, sc.query.data(), m.ef_search, limit, sc);
  }
  const Record rec = record_of(query);
  return walk<&record_distance, false>(*m.graph, &rec, m.ef_search, limit, scratch());
}

}  // namespace qv::vec
