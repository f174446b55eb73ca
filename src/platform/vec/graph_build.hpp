// The graph's build: points placed and linked concurrently on the
// data-parallel pool, the neighbour choice, each point's layer, and the
// links that keep every point of the bottom layer within a walk's reach.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "par/pool.hpp"

#include "vec/exact_walk.hpp"
#include "vec/graph.hpp"

namespace qv::vec::graph {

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

// Nearest first; equal distances to the larger id, and a distance that is
// not a number after every other, so the order is total.
inline bool nearer(const Hit& a, const Hit& b) noexcept {
  const bool an = std::isnan(a.first), bn = std::isnan(b.first);
  if (an != bn) return bn;
  if (!an && a.first != b.first) return a.first < b.first;
  return a.second > b.second;
}

// Sorts sc.order nearest first and empties sc.kept; with fewer than `m`
// candidates keeps them all and says the choice is made.
inline bool order_candidates(std::size_t m, Scratch& sc) {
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
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
void insert_all(Graph& g, std::size_t entry, const std::function<void(std::size_t)>& place, const CoarseRows* coarse) {
  const std::unique_ptr<std::atomic<std::uint32_t>[]> version(new std::atomic<std::uint32_t>[g.cur_element_count]());
  const BuildLinks links{g, version.get()};
  ChosenLists chosen_lists(g.cur_element_count);
  // Each worker takes the next point of one order, so the graph holds nearly
  // every point before the insertions running at once. That order deals the
  // rows out in 64 stretches (more than the workers; a fixed number, so a
  // build's order follows from its rows alone), one point of each stretch in
  // turn: rows often come in runs of near copies (chunks of one text,
  // repeated records), and copies inserted at once cannot link to each
  // other, while a stretch's points go in one after another, each finding
  // the last one's neighbourhood linked and in cache.
  constexpr std::size_t kStretches = 64;
  std::atomic<std::size_t> next{0};
  const std::size_t n = g.cur_element_count;
  const std::size_t stretches = std::min(kStretches, n);
  const std::size_t stretch = (n + stretches - 1) / stretches;
  par::for_each_index(par::concurrency(), 1, [&](std::size_t) {
    const Visited visited(g);
    Scratch& sc = scratch();
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < stretches * stretch;) {
      const std::size_t i = k % stretches * stretch + k / stretches;
      if (i >= n || i == entry) continue;
      place(i);
      insert<Dist, kEight>(g, static_cast<hnswlib::tableint>(i), links, chosen_lists, *visited.list, sc, coarse);
    }
  });
}

// The neighbour choice may turn a point away from every list that held
// it, and near ties in the distances (rows close to parallel) can leave
// whole groups linked only among themselves: a walk never reaches them,
// even one that keeps every point. This makes the bottom layer of a
// finished graph strongly connected: each point no walk from the entry
// reaches gets a link from the nearest reached point, and each group of
// points that no link leaves gets a link from one of them to the nearest
// point of the entry's group. A link goes where a list has room; only
// where every list at hand is full (rows all but equal keep full lists of
// each other) does it take the place of one to a point linked from
// elsewhere too, and the passes run again. Graphs without strays are left
// as they are.
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
class BottomRepair {
 public:
  BottomRepair(Graph& g, std::size_t entry)
      : g_(g), n_(g.cur_element_count), entry_(static_cast<hnswlib::tableint>(entry)), sc_(scratch()),
        ef_(std::max<std::size_t>(g.ef_construction_, 1)), in_(n_) {
    size_buffers(g_, sc_);
    for (std::size_t u = 0; u < n_; ++u) {
      std::size_t count;
      const hnswlib::tableint* list = list_of(static_cast<hnswlib::tableint>(u), count);
      for (std::size_t i = 0; i < count; ++i) ++in_[list[i]];
    }
  }

  void run() {
    // A replaced link may cut off what it led to: a few rounds mend that.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds && n_ > 1; ++round) {
      const bool linked = link_unreached();
      if (!link_closed_groups() && !linked) return;
    }
  }

 private:
  const hnswlib::tableint* list_of(hnswlib::tableint id, std::size_t& count) const {
    hnswlib::linklistsizeint* ll = g_.get_linklist0(id);
    count = g_.getListCount(ll);
    return reinterpret_cast<const hnswlib::tableint*>(ll + 1);
  }

  // Appends `to` to the list of `from` when it has room.
  bool append(hnswlib::tableint from, hnswlib::tableint to) {
    hnswlib::linklistsizeint* ll = g_.get_linklist0(from);
    const std::size_t count = g_.getListCount(ll);
    if (count >= g_.maxM0_) return false;
    store_list(ll, count, &to, 1);
    ++in_[to];
    return true;
  }

  // Points `from`'s list at `to` in place of its last link to a point that
  // other links lead to as well.
  bool replace(hnswlib::tableint from, hnswlib::tableint to) {
    hnswlib::linklistsizeint* ll = g_.get_linklist0(from);
    auto* list = reinterpret_cast<hnswlib::tableint*>(ll + 1);
    for (std::size_t i = g_.getListCount(ll); i-- > 0;) {
      if (list[i] == to) return false;
      if (in_[list[i]] < 2) continue;
      --in_[list[i]];
      list[i] = to;
      ++in_[to];
      return true;
    }
    return false;
  }

  // The `ef` points nearest to `row` that a walk finds on the bottom
  // layer, nearest first. With `reached`, the bottom search starts from a
  // reached point, so it meets reached points only (the upper layers may
  // lead elsewhere).
  const std::vector<Hit>& nearest(hnswlib::tableint id, const std::vector<bool>* reached) {
    const void* row = g_.getDataByInternalId(id);
    const ReadLinks links{g_};
    const std::size_t lines = slot_lines(g_);
    hnswlib::tableint cur = entry_;
    const float entry_dist = Dist(row, g_.getDataByInternalId(cur), nullptr);
    float cur_dist = entry_dist;
    descend<Dist, kEight>(g_, row, cur, cur_dist, g_.maxlevel_, 1, lines, sc_, links, nullptr, nullptr);
    if (reached != nullptr && !(*reached)[cur]) {
      cur = entry_;
      cur_dist = entry_dist;
    }
    const Visited visited(g_);
    search_layer<Dist, kEight>(g_, row, Hit{cur_dist, cur}, 0, ef_, lines, *visited.list, sc_, links, nullptr,
                               nullptr);
    sc_.order.assign(sc_.best.begin(), sc_.best.end());
    std::sort(sc_.order.begin(), sc_.order.end(), nearer);
    std::erase_if(sc_.order, [&](const Hit& h) { return h.second == id; });
    return sc_.order;
  }

  // Links each point the entry does not reach from the nearest reached one.
  bool link_unreached() {
    std::vector<bool> reached(n_);
    std::vector<hnswlib::tableint> queue;
    auto reach_from = [&](hnswlib::tableint start) {
      reached[start] = true;
      queue.assign(1, start);
      while (!queue.empty()) {
        const hnswlib::tableint u = queue.back();
        queue.pop_back();
        std::size_t count;
        const hnswlib::tableint* list = list_of(u, count);
        for (std::size_t i = 0; i < count; ++i)
          if (!reached[list[i]]) {
            reached[list[i]] = true;
            queue.push_back(list[i]);
          }
      }
    };
    reach_from(entry_);
    bool linked = false;
    for (std::size_t u = 0; u < n_; ++u) {
      if (reached[u]) continue;
      const auto id = static_cast<hnswlib::tableint>(u);
      const std::vector<Hit>& near = nearest(id, &reached);
      bool done = false;
      for (std::size_t i = 0; i < near.size() && !done; ++i) done = append(near[i].second, id);
      for (std::size_t i = 0; i < near.size() && !done; ++i) done = replace(near[i].second, id);
      if (!done) continue;
      linked = true;
      reach_from(id);
    }
    return linked;
  }

  // Groups of points that reach each other (Tarjan's, without recursion):
  // each point's group in `group`; returns how many.
  std::uint32_t find_groups(std::vector<std::uint32_t>& group) const {
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> order(n_, kNone), low(n_);
    group.assign(n_, kNone);
    std::vector<hnswlib::tableint> held;
    struct Frame {
      hnswlib::tableint id;
      std::uint32_t next;  // the next list entry to follow
    };
    std::vector<Frame> frames;
    std::uint32_t counter = 0, groups = 0;
    auto open = [&](hnswlib::tableint id) {
      order[id] = low[id] = counter++;
      held.push_back(id);
      frames.push_back({id, 0});
    };
    for (std::size_t root = 0; root < n_; ++root) {
      if (order[root] != kNone) continue;
      open(static_cast<hnswlib::tableint>(root));
      while (!frames.empty()) {
        const hnswlib::tableint u = frames.back().id;
        std::size_t count;
        const hnswlib::tableint* list = list_of(u, count);
        if (frames.back().next < count) {
          const hnswlib::tableint v = list[frames.back().next++];
          if (order[v] == kNone)
            open(v);
          else if (group[v] == kNone)
            low[u] = std::min(low[u], order[v]);
          continue;
        }
        frames.pop_back();
        if (!frames.empty()) low[frames.back().id] = std::min(low[frames.back().id], low[u]);
        if (low[u] != order[u]) continue;
        for (hnswlib::tableint v;;) {
          v = held.back();
          held.pop_back();
          group[v] = groups;
          if (v == u) break;
        }
        ++groups;
      }
    }
    return groups;
  }

  // Links each group that no link leaves to the entry's group. Once the
  // entry reaches every group, that closes every path.
  bool link_closed_groups() {
    std::vector<std::uint32_t> group;
    const std::uint32_t groups = find_groups(group);
    if (groups == 1) return false;
    std::vector<bool> left(groups);
    for (std::size_t u = 0; u < n_; ++u) {
      std::size_t count;
      const hnswlib::tableint* list = list_of(static_cast<hnswlib::tableint>(u), count);
      for (std::size_t i = 0; i < count; ++i)
        if (group[list[i]] != group[u]) left[group[u]] = true;
    }
    const std::uint32_t home = group[entry_];
    left[home] = true;
    auto target = [&](hnswlib::tableint id) {
      for (const Hit& h : nearest(id, nullptr))
        if (group[h.second] == home) return h.second;
      return entry_;
    };
    // From a point with room where the group has one, else from its first.
    std::vector<hnswlib::tableint> first(groups, entry_);
    std::vector<bool> seen(groups);
    bool linked = false;
    for (std::size_t u = 0; u < n_; ++u) {
      const std::uint32_t gu = group[u];
      if (left[gu]) continue;
      const auto id = static_cast<hnswlib::tableint>(u);
      if (!seen[gu]) first[gu] = id;
      seen[gu] = true;
      std::size_t count;
      list_of(id, count);
      if (count >= g_.maxM0_) continue;
      append(id, target(id));
      left[gu] = linked = true;
    }
    for (std::uint32_t k = 0; k < groups; ++k)
      if (!left[k] && seen[k]) linked |= replace(first[k], target(first[k]));
    return linked;
  }

  Graph& g_;
  const std::size_t n_;
  const hnswlib::tableint entry_;
  Scratch& sc_;
  const std::size_t ef_;
  std::vector<std::uint32_t> in_;  // links that lead to each point
};

// Each point's layer, drawn in point order from the build's seed on one
// thread: the layers of a build depend on its seed alone.
inline std::vector<int> draw_levels(std::size_t n, double mult, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<int> levels(n);
  for (int& l : levels) {
    // Uniform in (0, 1]: the logarithm stays finite.
    const double u = static_cast<double>((gen() >> 11) + 1) * 0x1.0p-53;
    l = static_cast<int>(-std::log(u) * mult);
  }
  return levels;
}

// Inserts every point of `g` but `entry` (placed, and the entry point) on
// the data-parallel pool; `place(i)` writes point i's slot and label first.
// Both layouts are measured with this processor's kernels; inline slots are
// floored by `coarse` where given.
template <float (*Dist)(const void*, const void*, const void*), bool kEight>
void build_all(Graph& g, std::size_t entry, const std::function<void(std::size_t)>& place, const CoarseRows* coarse) {
  insert_all<Dist, kEight>(g, entry, place, coarse);
  BottomRepair<Dist, kEight>(g, entry).run();
}

using Build = void (*)(Graph&, std::size_t, const std::function<void(std::size_t)>&, const CoarseRows*);
inline const Build inline_build =
    cpu::pick<Build>(&build_all<&inline_distance_avx2, true>, &build_all<&inline_distance, false>);
inline const Build record_build =
    cpu::pick<Build>(&build_all<&record_distance_avx2, false>, &build_all<&record_distance, false>);

inline void link_points(Graph& g, std::size_t entry, bool inline_rows, const std::function<void(std::size_t)>& place,
                        const CoarseRows* coarse) {
  if (inline_rows)
    inline_build(g, entry, place, coarse);
  else
    record_build(g, entry, place, nullptr);
}

}  // namespace qv::vec::graph
