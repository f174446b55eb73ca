// The exact in-process vector store: documents by id, their vectors packed
// for scoring, every search a full cosine pass over the filtered entries.
#pragma once

#include <memory>

#include "retrieval/store.hpp"

namespace qv::stores {

// Ids are unique: adding under a stored id replaces the entry. A document
// without an id is stored as "m<n>" with an n no stored entry uses.
retrieval::VectorStorePtr make_memory_store();

}  // namespace qv::stores
