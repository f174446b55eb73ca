// quorvane.retrieval: the vector-store classes.
#pragma once

#include "py/frame/cls.hpp"
#include "retrieval/docstore.hpp"
#include "retrieval/store.hpp"

namespace qv::py {

struct MemoryVectorStoreObject {
  retrieval::VectorStorePtr store;
};

struct MemoryDocStoreObject {
  std::shared_ptr<retrieval::MemoryDocStore> store;
};

template <>
ClassDef& class_def<MemoryVectorStoreObject>();
template <>
ClassDef& class_def<MemoryDocStoreObject>();

// The document store behind a MemoryDocStore, shared with it; TypeError
// naming `arg` otherwise.
retrieval::DocStorePtr doc_store_from_py(PyObject* obj, const char* arg);

}  // namespace qv::py
