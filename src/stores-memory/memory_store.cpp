#include "stores-memory/memory_store.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "error/error.hpp"
#include "retrieval/in_process_store.hpp"
#include "sync/fork_lock.hpp"
#include "vec/vec.hpp"

namespace qv::stores {
namespace asio = boost::asio;
namespace {

// Rows of `vectors` and `docs` are parallel; `by_id` maps an id to its row.
struct MemoryState {
  sync::SharedMutex mu;
  bool broken = false;
  // Open addressing: a look-up of a fresh id touches one group of slots
  // rather than a chain of nodes spread over the heap.
  boost::unordered_flat_map<std::string, std::size_t> by_id;
  std::vector<core::Document> docs;
  vec::PackedVectors vectors;
  std::uint64_t next_generated = 0;

  void check_usable() const {
    if (broken) throw Error::other("rwlock poisoned");
  }

  // A fault halfway through a write leaves the rows inconsistent: the store
  // refuses further use rather than answer from them.
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mu);
    check_usable();
    try {
      return f();
    } catch (...) {
      broken = true;
      throw;
    }
  }

  std::string generated_id() {
    for (;;) {
      std::string id = "m" + std::to_string(next_generated++);
      if (!by_id.contains(id)) return id;
    }
  }

  std::vector<std::string> add(std::vector<core::Document>& batch, const std::vector<std::vector<float>>& embeddings) {
    return write([&] { return add_locked(batch, embeddings); });
  }

  std::vector<std::string> add_rows(std::vector<core::Document>& batch, vec::FloatRows& rows) {
    return write([&] { return add_locked(batch, rows); });
  }

  static std::span<const float> row_of(const std::vector<std::vector<float>>& rows, std::size_t i) { return rows[i]; }
  static std::span<const float> row_of(const vec::FloatRows& rows, std::size_t i) { return rows.row(i); }

  // Ids are settled first, so a batch that only adds new entries (the usual
  // one) moves its rows in as a block.
  template <class Rows>
  std::vector<std::string> add_locked(std::vector<core::Document>& batch, Rows& rows) {
    const std::size_t n = batch.size();
    std::vector<std::string> ids;
    ids.reserve(n);
    // Grown once for a large batch rather than step by step on the way;
    // at least doubled, so many small batches stay linear.
    const bool grow = docs.size() + n > docs.capacity();
    const std::size_t room = grow ? std::max(docs.size() + n, 2 * docs.capacity()) : 0;
    if (grow) by_id.reserve(room);
    // Where each document goes: its own new row, or the row its id already has
    // (stored before or earlier in this batch).
    std::vector<std::size_t> target(n);
    std::size_t next = docs.size();
    bool all_new = true;
    for (std::size_t i = 0; i < n; ++i) {
      core::Document& doc = batch[i];
      std::string id = doc.id ? std::move(*doc.id) : generated_id();
      auto [it, inserted] = by_id.try_emplace(id, next);
      target[i] = it->second;
      if (inserted) ++next;
      else all_new = false;
      doc.id = id;
      doc.score.reset();
      ids.push_back(std::move(id));
    }
    if constexpr (std::is_same_v<Rows, vec::FloatRows>) {
      if (all_new) {
        // An empty store takes the batch as its own, as it takes the rows.
        if (docs.empty()) {
          vectors.append(std::move(rows));
          docs = std::move(batch);
          return ids;
        }
        docs.reserve(room);
        vectors.append(std::move(rows));
        for (core::Document& doc : batch) docs.push_back(std::move(doc));
        return ids;
      }
    } else {
      std::size_t floats = 0;
      for (const auto& e : rows) floats += e.size();
      vectors.reserve(n, floats);
    }
    if (grow) docs.reserve(room);
    for (std::size_t i = 0; i < n; ++i) {
      if (target[i] == docs.size()) {
        docs.push_back(std::move(batch[i]));
        vectors.push_back(row_of(rows, i));
      } else {
        docs[target[i]] = std::move(batch[i]);
        vectors.replace(target[i], row_of(rows, i));
      }
    }
    return ids;
  }

  // The best rows for `query`, nearest first, each given to `take(row,
  // score)`; the lock is held.
  template <class Take>
  void best_locked(std::span<const float> query, std::uint64_t k, const retrieval::MetadataFilter* filter,
                   Take&& take) const {
    if (k == 0 || docs.empty()) return;
    const std::size_t want = k > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(k);
    // Without a filter every row is a candidate, in row order: no list of them.
    std::vector<std::size_t> candidates;
    const bool every = !filter || filter->empty();
    if (!every) {
      for (std::size_t r = 0; r < docs.size(); ++r)
        if (retrieval::matches_filter(docs[r].metadata, filter)) candidates.push_back(r);
    }
    const std::vector<vec::Scored> best =
        every ? vec::best_cosine(vectors, query, want) : vec::best_cosine(vectors, candidates, query, want);
    for (const vec::Scored& hit : best) take(every ? hit.at : candidates[hit.at], hit.score);
  }

  std::vector<core::Document> search(const std::vector<float>& query, std::uint64_t k,
                                     const std::optional<retrieval::MetadataFilter>& owned_filter) {
    const retrieval::MetadataFilter* filter = owned_filter ? &*owned_filter : nullptr;
    std::shared_lock lock(mu);
    check_usable();
    std::vector<core::Document> out;
    best_locked(query, k, filter, [&](std::size_t row, float score) {
      out.push_back(docs[row]);
      out.back().score = score;
    });
    return out;
  }

  // Never waits: a writer holding the store (or a broken one) sends the
  // caller the long way.
  std::optional<std::vector<retrieval::SharedHit>> search_if_free(std::span<const float> query, std::uint64_t k,
                                                                  const retrieval::MetadataFilter* filter) {
    std::shared_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || broken) return std::nullopt;
    std::vector<retrieval::SharedHit> out;
    best_locked(query, k, filter, [&](std::size_t row, float score) {
      out.push_back(retrieval::SharedHit{std::make_shared<const core::Document>(docs[row]), score});
    });
    return out;
  }

  void remove(const std::vector<std::string>& ids) {
    write([&] {
      for (const std::string& id : ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        const std::size_t row = it->second;
        by_id.erase(it);
        const std::size_t moved = vectors.swap_remove(row);
        if (moved != row) {
          docs[row] = std::move(docs[moved]);
          by_id[*docs[row].id] = row;
        }
        docs.pop_back();
      }
    });
  }

  std::uint64_t len() {
    std::shared_lock lock(mu);
    return broken ? 0 : docs.size();
  }
};

class MemoryStore final : public retrieval::InProcessStore<MemoryState> {
 public:
  MemoryState& state() const noexcept { return *state_; }
};

}  // namespace

std::optional<std::vector<retrieval::SharedHit>> memory_search_now(const retrieval::VectorStore& store,
                                                                   std::span<const float> query, std::uint64_t k,
                                                                   const retrieval::MetadataFilter* filter) {
  const auto* memory = dynamic_cast<const MemoryStore*>(&store);
  if (!memory) return std::nullopt;
  return memory->state().search_if_free(query, k, filter);
}

retrieval::VectorStorePtr make_memory_store() {
  return std::make_shared<MemoryStore>();
}

}  // namespace qv::stores
