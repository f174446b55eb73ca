// quorvane.retrieval: the vector-store classes over Qdrant, Chroma and
// Weaviate servers.
#pragma once

#include <memory>

#include "py/frame/cls.hpp"
#include "retrieval/store.hpp"
#include "stores-chroma/chroma_store.hpp"
#include "stores-qdrant/qdrant_store.hpp"
#include "stores-weaviate/weaviate_store.hpp"

namespace qv::py {

struct QdrantVectorStoreObject {
  std::shared_ptr<stores::QdrantStore> store;
};
struct ChromaVectorStoreObject {
  std::shared_ptr<stores::ChromaStore> store;
};
struct WeaviateVectorStoreObject {
  std::shared_ptr<stores::WeaviateStore> store;
};

template <>
ClassDef& class_def<QdrantVectorStoreObject>();
template <>
ClassDef& class_def<ChromaVectorStoreObject>();
template <>
ClassDef& class_def<WeaviateVectorStoreObject>();

}  // namespace qv::py
