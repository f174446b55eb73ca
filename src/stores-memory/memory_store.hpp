// The exact in-process vector store: documents by id, their vectors packed
// for scoring with int8 codes beside them, every search exact over the
// filtered entries (the codes' bounds leave out rows that cannot be among
// the best). A row that is not finite scores NaN and comes last; a query
// that is not finite finds nothing.
#pragma once

#include <memory>

#include "retrieval/store.hpp"

namespace qv::stores {

// Ids are unique: adding under a stored id replaces the entry. A document
// without an id is stored as "m<n>" with an n no stored entry uses.
retrieval::VectorStorePtr make_memory_store();

}  // namespace qv::stores
