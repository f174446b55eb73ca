// The approximate in-process vector store: documents in a list, their
// vectors packed beside it, an HNSW graph rebuilt over them by the first
// search after any change (a coded graph reads the store's own rows).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "retrieval/store.hpp"

namespace qv::stores {

// ef_search is raised to at least 1, ef_construction to at least 16. Ids
// need not be unique; a document without one is stored as "h<n>" with an n
// no stored document uses. A search yields at most ef_search documents.
retrieval::VectorStorePtr make_hnsw_store(std::uint64_t ef_search = 64, std::uint64_t ef_construction = 200);

// The same search and count run on the caller's thread, for callers that
// would only wait for them: each answers only when it can start at once on a
// fresh index (nullopt when a rebuild is due, a writer holds the store, or
// `store` is not an HNSW store), so it never waits and never rebuilds.
// The hits are the stored documents themselves, so a caller building its own
// copies pays for one copy, not two.
std::optional<std::vector<retrieval::SharedHit>> hnsw_search_now(const retrieval::VectorStore& store,
                                                                 std::span<const float> query, std::uint64_t k,
                                                                 const retrieval::MetadataFilter* filter);
std::optional<std::uint64_t> hnsw_len_now(const retrieval::VectorStore& store);

}  // namespace qv::stores
