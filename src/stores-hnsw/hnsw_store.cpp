#include "stores-hnsw/hnsw_store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "error/error.hpp"
#include "retrieval/in_process_store.hpp"
#include "rt/random.hpp"
#include "sync/fork_lock.hpp"
#include "trace/trace.hpp"
#include "vec/hnsw.hpp"
#include "vec/vec.hpp"

namespace qv::stores {
namespace asio = boost::asio;
namespace {

constexpr const char* kTarget = "quorvane_stores_hnsw";

std::size_t clamp_size(std::uint64_t v) {
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(v);
}

struct HnswState {
  sync::SharedMutex mu;
  // Shared, not copied, by the searches on the caller's thread: a hit is
  // read after the lock is dropped, and a stored document never changes.
  // Each batch's documents share one block (no allocation and count of
  // their own each); a block lives while any of its documents is stored or
  // held by a hit.
  std::vector<std::shared_ptr<const core::Document>> docs;
  // Documents in the blocks made since the last repacking, removed ones
  // included: past twice the stored ones, the stored ones move to one block.
  std::size_t in_blocks = 0;
  // One row per document, packed, norms taken: the index reads them while
  // it is fresh rather than keep a copy of its own (declared before it, so
  // they outlive it).
  vec::FloatRows rows;
  // The numbers of stored ids of the form generated ids take ("h" and a
  // number written without leading zeros), so generated ids stay fresh;
  // other ids can never meet one. Numbers, not strings: a store of
  // generated ids would otherwise hold each id twice.
  boost::unordered_flat_set<std::uint64_t> generated_like;
  std::unique_ptr<vec::HnswIndex> index;
  bool stale = false;
  std::uint64_t next_generated = 0;
  std::uint64_t ef_search = 64;
  std::uint64_t ef_construction = 200;

  // The number n of an id that reads "h<n>" as a generated one would.
  static std::optional<std::uint64_t> generated_number(const std::string& id) noexcept {
    if (id.size() < 2 || id[0] != 'h' || (id[1] == '0' && id.size() > 2)) return std::nullopt;
    std::uint64_t n = 0;
    const char* end = id.data() + id.size();
    const auto [at, ec] = std::from_chars(id.data() + 1, end, n);
    if (ec != std::errc() || at != end) return std::nullopt;
    return n;
  }

  std::string generated_id() {
    while (generated_like.contains(next_generated)) ++next_generated;
    return "h" + std::to_string(next_generated++);
  }

  std::vector<std::string> add(std::vector<core::Document>& batch, std::vector<std::vector<float>>& embeddings) {
    std::unique_lock lock(mu);
    rows.append(embeddings);
    return take_docs(batch);
  }

  std::vector<std::string> add_rows(std::vector<core::Document>& batch, vec::FloatRows& block) {
    std::unique_lock lock(mu);
    rows.append(std::move(block));
    return take_docs(batch);
  }

  // The documents of a batch whose rows are in place.
  std::vector<std::string> take_docs(std::vector<core::Document>& batch) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (core::Document& doc : batch) {
      std::string id = doc.id ? *doc.id : generated_id();
      doc.id = id;
      doc.score.reset();
      if (const auto n = generated_number(id)) generated_like.insert(*n);
      ids.push_back(std::move(id));
    }
    store_block(std::move(batch));
    stale = true;
    return ids;
  }

  // Appends `batch` to the stored documents as one block.
  void store_block(std::vector<core::Document> batch) {
    batch.shrink_to_fit();
    const auto block = std::make_shared<const std::vector<core::Document>>(std::move(batch));
    docs.reserve(docs.size() + block->size());
    for (const core::Document& doc : *block) docs.emplace_back(block, &doc);
    in_blocks += block->size();
  }

  void remove(const std::vector<std::string>& ids) {
    std::unique_lock lock(mu);
    const std::unordered_set<std::string> gone(ids.begin(), ids.end());
    // Each row is kept with its document.
    std::size_t kept = 0;
    std::vector<bool> keep(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (docs[i]->id && gone.contains(*docs[i]->id)) {
        if (const auto n = generated_number(*docs[i]->id)) generated_like.erase(*n);
        continue;
      }
      keep[i] = true;
      if (kept != i) docs[kept] = std::move(docs[i]);
      ++kept;
    }
    docs.resize(kept);
    rows.retain([&](std::size_t i) { return keep[i]; });
    // Removed documents stay in their blocks: copied out once they are half.
    if (in_blocks > 2 * docs.size()) {
      std::vector<core::Document> live;
      live.reserve(docs.size());
      for (const auto& doc : docs) live.push_back(*doc);
      docs.clear();
      in_blocks = 0;
      store_block(std::move(live));
    }
    stale = true;
  }

  std::uint64_t len() {
    std::shared_lock lock(mu);
    return docs.size();
  }

  // Under the exclusive lock.
  void rebuild() {
    if (docs.empty()) {
      index.reset();
      stale = false;
      return;
    }
    if (docs.size() > vec::HnswIndex::kMaxPoints)
      throw Error::other(fmt::format("hnsw: {} documents exceed the index limit of {}", docs.size(),
                                     vec::HnswIndex::kMaxPoints));
    index.reset();
    index = std::make_unique<vec::HnswIndex>(rows, clamp_size(ef_construction), clamp_size(ef_search),
                                             rt::random_u64());
    stale = false;
    if (trace::enabled(trace::Level::Debug, kTarget))
      trace::event(trace::Level::Debug, kTarget, "hnsw index rebuilt", {{"n", std::uint64_t{docs.size()}}});
  }

  // Reads documents only through the index built from the current lists:
  // callers hold the lock and have seen the stale flag clear. Each hit is
  // handed to `take` with its score.
  template <class Take>
  void walk(std::span<const float> query, std::uint64_t k, const retrieval::MetadataFilter* filter,
            Take&& take) const {
    if (!index || k == 0) return;
    std::uint64_t budget = k;
    if (filter) {
      const std::uint64_t four_k = k > std::numeric_limits<std::uint64_t>::max() / 4
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : 4 * k;
      budget = std::max<std::uint64_t>(four_k, 16);
    }
    // Candidates past the budget are never examined: ask for no more.
    const auto candidates = index->search(query, clamp_size(budget));
    std::uint64_t taken = 0;
    for (const auto& [pos, dist] : candidates) {
      if (taken >= k || budget == 0) break;
      --budget;
      const std::shared_ptr<const core::Document>& doc = docs[pos];
      if (filter && !retrieval::matches_filter(doc->metadata, filter)) continue;
      take(doc, 1.0f - dist);
      ++taken;
    }
  }

  std::vector<core::Document> walk_copies(std::span<const float> query, std::uint64_t k,
                                          const retrieval::MetadataFilter* filter) const {
    std::vector<core::Document> out;
    walk(query, k, filter, [&](const std::shared_ptr<const core::Document>& doc, float score) {
      out.push_back(*doc);
      out.back().score = score;
    });
    return out;
  }

  std::vector<core::Document> search(const std::vector<float>& query, std::uint64_t k,
                                     const std::optional<retrieval::MetadataFilter>& owned_filter) {
    const retrieval::MetadataFilter* filter = owned_filter ? &*owned_filter : nullptr;
    {
      std::shared_lock lock(mu);
      if (!stale) return walk_copies(query, k, filter);
    }
    // A writer may come between the rebuild and a shared walk; walking under
    // the same exclusive hold keeps the index and the lists in step.
    std::unique_lock lock(mu);
    if (stale) rebuild();
    return walk_copies(query, k, filter);
  }

  // Never waits: a writer or a rebuild due sends the caller the long way.
  std::optional<std::vector<retrieval::SharedHit>> search_if_fresh(std::span<const float> query, std::uint64_t k,
                                                                   const retrieval::MetadataFilter* filter) {
    std::shared_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || stale) return std::nullopt;
    std::vector<retrieval::SharedHit> out;
    out.reserve(clamp_size(std::min<std::uint64_t>(k, ef_search)));
    walk(query, k, filter, [&](const std::shared_ptr<const core::Document>& doc, float score) {
      out.push_back(retrieval::SharedHit{doc, score});
    });
    return out;
  }

  std::optional<std::uint64_t> len_if_free() {
    std::shared_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return docs.size();
  }
};

class HnswStore final : public retrieval::InProcessStore<HnswState> {
 public:
  HnswStore(std::uint64_t ef_search, std::uint64_t ef_construction) {
    state_->ef_search = std::max<std::uint64_t>(ef_search, 1);
    state_->ef_construction = std::max<std::uint64_t>(ef_construction, 16);
  }
  HnswState& state() const noexcept { return *state_; }
};


}  // namespace

std::optional<std::vector<retrieval::SharedHit>> hnsw_search_now(const retrieval::VectorStore& store,
                                                                 std::span<const float> query, std::uint64_t k,
                                                                 const retrieval::MetadataFilter* filter) {
  const auto* hnsw = dynamic_cast<const HnswStore*>(&store);
  if (!hnsw) return std::nullopt;
  return hnsw->state().search_if_fresh(query, k, filter);
}

std::optional<std::uint64_t> hnsw_len_now(const retrieval::VectorStore& store) {
  const auto* hnsw = dynamic_cast<const HnswStore*>(&store);
  if (!hnsw) return std::nullopt;
  return hnsw->state().len_if_free();
}

retrieval::VectorStorePtr make_hnsw_store(std::uint64_t ef_search, std::uint64_t ef_construction) {
  return std::make_shared<HnswStore>(ef_search, ef_construction);
}

}  // namespace qv::stores
