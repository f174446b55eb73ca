// quorvane.retrieval: the vector-store classes.
#pragma once

#include "py/frame/cls.hpp"
#include "retrieval/store.hpp"

namespace qv::py {

struct MemoryVectorStoreObject {
  retrieval::VectorStorePtr store;
};

template <>
ClassDef& class_def<MemoryVectorStoreObject>();

// The store behind any vector-store object, shared with it; TypeError
// otherwise.
retrieval::VectorStorePtr vector_store_from_py(PyObject* obj);

}  // namespace qv::py
