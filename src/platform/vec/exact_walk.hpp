// The exact walk over the graph's own rows: distances in groups of eight,
// the coarse floor that skips rows a walk would turn away, the greedy
// descent and the search of one layer (shared with the build), and a search.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "vec/graph.hpp"

namespace qv::vec::graph {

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

// The query slot coded for the coarse floor in sc.coarse; null without
// coarse rows or when the query cannot be floored.
inline const CoarseRows::Query* coarse_query(const CoarseRows* coarse, const void* query, Scratch& sc) {
  if (coarse == nullptr) return nullptr;
  const Header h = header_at(query);
  CoarseRows::prepare(sc.coarse, floats_at(query, h.width), h.norm);
  return sc.coarse.usable ? &sc.coarse : nullptr;
}

// Keeps, in order, the first `n` of `ids` whose floor is not already past
// `bound`, and starts loading their rows. The rest would be turned away on
// their exact distances too, as long as the bound can only fall before
// they would be measured. Returns how many are kept.
inline std::size_t unfloored(const Graph& g, const CoarseRows& coarse, const CoarseRows::Query& q, float bound,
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

}  // namespace qv::vec::graph
