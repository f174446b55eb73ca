// HnswIndex: builds the graph (graph_build.hpp) over inline slots or
// records of the rows, converts it to the coded graph where codes pay
// (coded_graph.hpp), and answers searches with the walk that fits. The
// graph's code is headers included here alone: hnswlib's header defines
// functions and variables, so only one file of the library may include it.
#include "vec/hnsw.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <malloc.h>

#include "par/pool.hpp"

#include "vec/coarse.hpp"
#include "vec/coded_graph.hpp"
#include "vec/exact_walk.hpp"
#include "vec/graph.hpp"
#include "vec/graph_build.hpp"
#include "vec/vec.hpp"

namespace qv::vec {
namespace {

using namespace graph;

// The exact walk over inline slots with this processor's kernels, chosen
// once: each distance is a direct call.
using InlineWalk = std::vector<std::pair<std::size_t, float>> (*)(const Graph&, const void*, std::size_t,
                                                                  std::size_t, Scratch&, const CoarseRows*);
const InlineWalk inline_walk =
    cpu::pick<InlineWalk>(&walk<&inline_distance_avx2, true>, &walk<&inline_distance, false>);
// The same over records of the rows.
const InlineWalk record_walk =
    cpu::pick<InlineWalk>(&walk<&record_distance_avx2, false>, &walk<&record_distance, false>);

// Rows stored more than once, bit for bit: the graph links the first of
// each and a search hands out the others right after it, at its distance.
// Linked, copies would fill a walk's candidates and the neighbour lists
// with points that add nothing (each copy turns the other away from the
// lists, so copies met in a walk hide the rest of the neighbourhood).
struct Copies {
  std::vector<std::uint32_t> firsts;  // values that have copies, ascending
  std::vector<std::uint32_t> starts;  // into `values`, one more than firsts
  std::vector<std::uint32_t> values;  // each first's copies, ascending

  bool empty() const noexcept { return firsts.empty(); }
  std::span<const std::uint32_t> of(std::size_t value) const noexcept {
    const auto at = std::lower_bound(firsts.begin(), firsts.end(), value);
    if (at == firsts.end() || *at != value) return {};
    const auto i = static_cast<std::size_t>(at - firsts.begin());
    return {values.data() + starts[i], starts[i + 1] - starts[i]};
  }
};

// Keeps in `linked` the first of each set of equal rows, in order, and
// records the others in `copies`.
template <class Rows>
void drop_copies(const Rows& rows, std::vector<std::size_t>& linked, Copies& copies) {
  const std::size_t n = linked.size();
  auto bytes = [&](std::size_t j) {
    const std::span<const float> r = rows[linked[j]];
    return std::string_view(reinterpret_cast<const char*>(r.data()), r.size_bytes());
  };
  // Equal rows hash alike: sorted by hash they stand side by side, and only
  // those are compared.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
  par::for_each_index(n, 1024, [&](std::size_t j) {
    order[j] = {std::hash<std::string_view>{}(bytes(j)), static_cast<std::uint32_t>(j)};
  });
  std::sort(order.begin(), order.end());
  std::vector<std::uint32_t> first_of(n);
  for (std::size_t j = 0; j < n; ++j) first_of[j] = static_cast<std::uint32_t>(j);
  bool any = false;
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && order[b].first == order[a].first) ++b;
    // Within a run, in point order: each joins the first earlier one it
    // equals. Rows that only share a hash are few; past a handful of them
    // a row counts as distinct, so no choice of rows makes this quadratic.
    constexpr std::size_t kCompared = 8;
    for (std::size_t i = a + 1; i < b; ++i)
      for (std::size_t e = a, compared = 0; e < i && compared < kCompared; ++e) {
        const std::uint32_t earlier = order[e].second;
        if (first_of[earlier] != earlier) continue;
        ++compared;
        if (bytes(earlier) == bytes(order[i].second)) {
          first_of[order[i].second] = earlier;
          any = true;
          break;
        }
      }
    a = b;
  }
  if (!any) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (first's value, copy's value)
  std::vector<std::size_t> kept;
  kept.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (first_of[j] == j)
      kept.push_back(linked[j]);
    else
      pairs.emplace_back(static_cast<std::uint32_t>(linked[first_of[j]]), static_cast<std::uint32_t>(linked[j]));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || pairs[i].first != pairs[i - 1].first) {
      copies.firsts.push_back(pairs[i].first);
      copies.starts.push_back(static_cast<std::uint32_t>(i));
    }
    copies.values.push_back(pairs[i].second);
  }
  copies.starts.push_back(static_cast<std::uint32_t>(pairs.size()));
  linked = std::move(kept);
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
  // Inline rows of a graph too large for the cache, coded coarsely.
  std::unique_ptr<CoarseRows> coarse;
  // Values of the rows left out of the graph (not finite), in order.
  std::vector<std::size_t> unlinked;
  Copies copies;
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
  drop_copies(rows, linked, m.copies);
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
  link_points(g, entry, m.inline_rows, place, m.coarse.get());
  if (!use_codes) return;
  // Narrower rows are coded for speed alone: only where codes can steer.
  if (walk == Walk::automatic && m.slot_floats <= kCoarseWidth && !codes_steer(g, m.slot_floats)) return;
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
  } else if (impl_->graph) {
    const Graph& g = *impl_->graph;
    for (std::size_t i = 0; i < g.cur_element_count; ++i)
      out[g.getExternalLabel(static_cast<hnswlib::tableint>(i))] = g.element_levels_[i];
  }
  // A copy is reached wherever its first is.
  const Copies& c = impl_->copies;
  for (std::size_t i = 0; i < c.firsts.size(); ++i)
    for (std::uint32_t k = c.starts[i]; k < c.starts[i + 1]; ++k) out[c.values[k]] = out[c.firsts[i]];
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
    out = inline_walk(*m.graph, sc.query.data(), ef, limit, sc, m.coarse.get());
  } else if (m.graph) {
    const Record rec = record_of(query);
    out = record_walk(*m.graph, &rec, ef, limit, scratch(), nullptr);
  }
  if (!m.copies.empty()) {
    // Each first's copies right after it, at its distance.
    std::vector<std::pair<std::size_t, float>> all;
    all.reserve(std::min(limit, count_));
    for (std::size_t i = 0; i < out.size() && all.size() < limit; ++i) {
      all.push_back(out[i]);
      for (std::uint32_t v : m.copies.of(out[i].first)) {
        if (all.size() >= limit) break;
        all.emplace_back(v, out[i].second);
      }
    }
    out = std::move(all);
  }
  // Rows left out of the graph have no distance: after every linked one.
  for (std::size_t i = 0; i < m.unlinked.size() && out.size() < limit; ++i)
    out.emplace_back(m.unlinked[i], std::numeric_limits<float>::quiet_NaN());
  return out;
}

}  // namespace qv::vec
