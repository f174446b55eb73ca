// The coded graph: a finished graph converted to byte codes of its rows'
// directions and renumbered lists, and its search (a walk on the codes,
// then the final candidates ranked exactly from the caller's rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <numeric>

#include "par/pool.hpp"

#include "vec/graph.hpp"

namespace qv::vec::graph {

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

// How well codes measure a graph's neighbourhoods, from a spread of points
// and their first neighbours: the root mean square of coded minus exact
// distance, and the mean exact distance. rows[i] is point i's row,
// `first(i, j)` finds point i's first neighbour j, `coded(j)` gives j's codes.
struct CodedFit {
  float error = 0.0f;
  float spacing = 0.0f;
};

template <class First, class Coded>
CodedFit coded_fit(const ByteCodes& codes, std::size_t n, std::size_t width, const std::vector<const float*>& rows,
                   const std::vector<float>& norms, const First& first, const Coded& coded) {
  constexpr std::size_t kPairs = 512;
  const std::size_t every = std::max<std::size_t>(1, n / kPairs);
  ByteCodes::Query q;
  double sum = 0.0, spacing = 0.0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < n; i += every) {
    std::uint32_t j = 0;
    if (!first(i, j)) continue;
    const std::span<const float> a{rows[i], width}, b{rows[j], width};
    codes.prepare(q, a, norms[i]);
    const double exact = distance_of(dot(a, b), norms[i] * norms[j]);
    const double d = static_cast<double>(ByteCodes::distance(q, coded(j), 1.0f)) - exact;
    sum += d * d;
    spacing += exact;
    ++pairs;
  }
  if (pairs == 0) return {};
  return {static_cast<float>(std::sqrt(sum / static_cast<double>(pairs))),
          static_cast<float>(spacing / static_cast<double>(pairs))};
}

inline float coded_error(const CodedGraph& c, const std::vector<const float*>& rows,
                         const std::vector<float>& norms) {
  auto first = [&](std::size_t i, std::uint32_t& j) {
    std::size_t count = 0;
    const std::uint32_t* list = c.bottom(static_cast<std::uint32_t>(i), count);
    if (count != 0) j = list[0];
    return count != 0;
  };
  return coded_fit(c.codes, c.n, c.width, rows, norms, first, [&](std::uint32_t j) { return c.codes_of(j); }).error;
}

// Whether byte codes of a finished graph's rows (all `width` wide) tell its
// neighbours apart well enough to steer its walks. Rows in tight clusters
// lie closer to each other than the codes resolve: a walk on the codes
// meets a crowd of candidates it cannot order, goes on through it and still
// misses, where one on the rows is quicker and finds them (30k x 128 in
// tight clusters: error 0.07 of the spacing, on codes half the speed of
// the rows and recall 0.97 against 1.0; clustered, Gaussian and sentence
// rows measure 0.001-0.015).
inline bool codes_steer(const Graph& g, std::size_t width) {
  constexpr float kMostError = 0.04f;
  const std::size_t n = g.cur_element_count;
  std::vector<const float*> rows(n);
  std::vector<float> norms(n), scales(n);
  for (std::size_t i = 0; i < n; ++i) {
    const void* slot = g.getDataByInternalId(static_cast<hnswlib::tableint>(i));
    rows[i] = floats_at(slot, static_cast<std::uint32_t>(width)).data();
    norms[i] = header_at(slot).norm;
    scales[i] = norms[i] > 0.0f ? 1.0f / norms[i] : 0.0f;
  }
  const ByteCodes codes(width, rows, scales);
  auto first = [&](std::size_t i, std::uint32_t& j) {
    const hnswlib::linklistsizeint* ll = g.get_linklist0(static_cast<hnswlib::tableint>(i));
    if (g.getListCount(const_cast<hnswlib::linklistsizeint*>(ll)) == 0) return false;
    j = reinterpret_cast<const hnswlib::tableint*>(ll + 1)[0];
    return true;
  };
  std::vector<std::uint8_t> buffer((width + 15) / 16 * 16);
  auto coded = [&](std::uint32_t j) {
    codes.encode(rows[j], scales[j], buffer.data());
    return buffer.data();
  };
  const CodedFit fit = coded_fit(codes, n, width, rows, norms, first, coded);
  return fit.error <= kMostError * fit.spacing;
}

// A thread's visited tags for a coded walk over `n` points: a fresh tag per
// walk, the marks cleared only when the tags wrap.
inline std::uint16_t next_tag(Scratch& sc, std::size_t n) {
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

// The exact distance from `q` to a row, with the bits of the inline slots'
// (vec::dot's lanes are theirs); `kAvx2` inlines the AVX2 dot.
template <bool kAvx2 = false>
__attribute__((always_inline)) inline float exact_distance(std::span<const float> q, float q_norm,
                                                           std::span<const float> row, float row_norm) noexcept {
  if (q.size() != row.size()) return prefix_cosine_distance(q, row);
  if constexpr (kAvx2) return distance_of(kernels::dot_avx2(q.data(), row.data(), q.size()), q_norm * row_norm);
  else return distance_of(dot(q, row), q_norm * row_norm);
}

// The walk on the codes (of the rows' directions, so of norm 1), with the
// code kernel inlined where the CPU has AVX2.
struct CodeDistance {
  const CodedGraph& c;
  const ByteCodes::Query& q;
  QV_AVX2 float operator()(std::uint32_t id) const noexcept {
    return ByteCodes::distance_avx2(q, c.codes_of(id), 1.0f);
  }
};

// The same with the plain code kernel, for processors without AVX2.
struct PlainCodeDistance {
  const CodedGraph& c;
  const ByteCodes::Query& q;
  float operator()(std::uint32_t id) const noexcept { return ByteCodes::distance_plain(q, c.codes_of(id), 1.0f); }
};

inline std::unique_ptr<CodedGraph> to_coded(Graph& g, std::size_t width) {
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

// A search of a coded graph: the walk on the codes (or, for a query of
// another width, on the rows), then its nearest candidates measured exactly
// from their rows, in the walk's order, until the next one's coded distance
// is past the limit-th exact one by more than twice the largest error the
// codes have shown: the rest could not come in. Up to `limit` of them,
// nearest by exact distance first, the walk's order breaking ties.
// Written once for both tiers, each picked whole: its distances, the walk's
// and the ranking's, are inlined rather than called through a pointer each.
template <bool kAvx2, class CodeDist>
__attribute__((always_inline)) inline std::vector<std::pair<std::size_t, float>> coded_search_in(
    const CodedGraph& c, const FloatRows& rows, std::span<const float> query, std::size_t ef, std::size_t limit) {
  Scratch& sc = scratch();
  if (sc.fresh.size() < c.max0 + 1) sc.fresh.resize(c.max0 + 1);
  const float q_norm = norm(query);
  auto row_of = [&](std::uint32_t id) { return rows.row(c.labels[id]); };
  auto norm_of = [&](std::uint32_t id) { return rows.norms[c.labels[id]]; };
  const bool coded = query.size() == c.width;
  if (coded) {
    c.codes.prepare(sc.codes, query, q_norm);
    coded_walk(c, ef, sc, CodeDist{c, sc.codes});
  } else {
    coded_walk(c, ef, sc,
               [&](std::uint32_t id) { return exact_distance<kAvx2>(query, q_norm, row_of(id), norm_of(id)); });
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
    const float d = exact_distance<kAvx2>(query, q_norm, row_of(id), norm_of(id));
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

using CodedSearch = std::vector<std::pair<std::size_t, float>> (*)(const CodedGraph&, const FloatRows&,
                                                                   std::span<const float>, std::size_t, std::size_t);

QV_AVX2 inline std::vector<std::pair<std::size_t, float>> coded_search_avx2(const CodedGraph& c, const FloatRows& rows,
                                                                            std::span<const float> query,
                                                                            std::size_t ef, std::size_t limit) {
  return coded_search_in<true, CodeDistance>(c, rows, query, ef, limit);
}

inline std::vector<std::pair<std::size_t, float>> coded_search_plain(const CodedGraph& c, const FloatRows& rows,
                                                                     std::span<const float> query, std::size_t ef,
                                                                     std::size_t limit) {
  return coded_search_in<false, PlainCodeDistance>(c, rows, query, ef, limit);
}

// A search of a coded graph with this processor's kernels.
inline const CodedSearch coded_search = cpu::pick<CodedSearch>(&coded_search_avx2, &coded_search_plain);

}  // namespace qv::vec::graph
