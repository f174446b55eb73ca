#include "stores-memory/memory_store.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "error/error.hpp"
#include "retrieval/in_process_store.hpp"
#include "vec/vec.hpp"

namespace qv::stores {
namespace asio = boost::asio;
namespace {

// Rows of `vectors` and `docs` are parallel; `by_id` maps an id to its row.
struct MemoryState {
  std::shared_mutex mu;
  bool broken = false;
  std::unordered_map<std::string, std::size_t> by_id;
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
    return write([&] {
      std::vector<std::string> ids;
      ids.reserve(batch.size());
      // Grown once for a large batch rather than step by step on the way;
      // at least doubled, so many small batches stay linear.
      if (docs.size() + batch.size() > docs.capacity()) {
        const std::size_t rows = std::max(docs.size() + batch.size(), 2 * docs.capacity());
        docs.reserve(rows);
        by_id.reserve(rows);
      }
      std::size_t floats = 0;
      for (const auto& e : embeddings) floats += e.size();
      vectors.reserve(batch.size(), floats);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        core::Document& doc = batch[i];
        std::string id = doc.id ? *doc.id : generated_id();
        doc.id = id;
        doc.score.reset();
        auto [it, inserted] = by_id.try_emplace(id, docs.size());
        if (inserted) {
          docs.push_back(std::move(doc));
          vectors.push_back(embeddings[i]);
        } else {
          docs[it->second] = std::move(doc);
          vectors.replace(it->second, embeddings[i]);
        }
        ids.push_back(std::move(id));
      }
      return ids;
    });
  }

  std::vector<core::Document> search(const std::vector<float>& query, std::uint64_t k,
                                     const std::optional<retrieval::MetadataFilter>& owned_filter) {
    const retrieval::MetadataFilter* filter = owned_filter ? &*owned_filter : nullptr;
    std::shared_lock lock(mu);
    check_usable();
    if (k == 0 || docs.empty()) return {};
    std::vector<std::size_t> candidates;
    candidates.reserve(docs.size());
    for (std::size_t r = 0; r < docs.size(); ++r)
      if (retrieval::matches_filter(docs[r].metadata, filter)) candidates.push_back(r);
    const std::vector<float> scores = vec::cosine_scores(vectors, candidates, query);
    const auto best = vec::top_k(scores, k > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(k));
    std::vector<core::Document> out;
    out.reserve(best.size());
    for (std::size_t c : best) {
      out.push_back(docs[candidates[c]]);
      out.back().score = scores[c];
    }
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

using MemoryStore = retrieval::InProcessStore<MemoryState>;


}  // namespace

retrieval::VectorStorePtr make_memory_store() {
  return std::make_shared<MemoryStore>();
}

}  // namespace qv::stores
