// quorvane.retrieval: the HNSW and pgvector store classes.
#pragma once

#include "py/frame/cls.hpp"
#include "retrieval/store.hpp"

namespace qv::py {

struct HnswVectorStoreObject {
  retrieval::VectorStorePtr store;
};

struct PgVectorStoreObject {
  retrieval::VectorStorePtr store;
};

template <>
ClassDef& class_def<HnswVectorStoreObject>();
template <>
ClassDef& class_def<PgVectorStoreObject>();

}  // namespace qv::py
