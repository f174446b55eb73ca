// The approximate in-process vector store: documents and vectors in lists,
// an HNSW graph rebuilt from copies of them by the first search after any
// change.
#pragma once

#include <cstdint>
#include <memory>

#include "retrieval/store.hpp"

namespace qv::stores {

// ef_search is raised to at least 1, ef_construction to at least 16. Ids
// need not be unique; a document without one is stored as "h<n>" with an n
// no stored document uses. A search yields at most ef_search documents.
retrieval::VectorStorePtr make_hnsw_store(std::uint64_t ef_search = 64, std::uint64_t ef_construction = 200);

}  // namespace qv::stores
