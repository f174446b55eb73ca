// The exact in-process vector store: documents by id, their vectors packed
// for scoring with int8 codes beside them, every search exact over the
// filtered entries (the codes' bounds leave out rows that cannot be among
// the best). A row that is not finite scores NaN and comes last; a query
// that is not finite finds nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "retrieval/store.hpp"

namespace qv::stores {

// Ids are unique: adding under a stored id replaces the entry. A document
// without an id is stored as "m<n>" with an n no stored entry uses.
retrieval::VectorStorePtr make_memory_store();

// The same search run on the caller's thread, for callers that would only
// wait for it: nullopt when a writer holds the store or `store` is not a
// memory store, so it never waits. The hits are copies of the stored
// documents.
std::optional<std::vector<retrieval::SharedHit>> memory_search_now(const retrieval::VectorStore& store,
                                                                   std::span<const float> query, std::uint64_t k,
                                                                   const retrieval::MetadataFilter* filter);

}  // namespace qv::stores
