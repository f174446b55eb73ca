// quorvane.memory: VectorStoreMemory, recall of past turns by meaning.
#pragma once

#include <memory>

#include "core/vector_store_memory.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct VectorStoreMemoryObject {
  std::shared_ptr<core::VectorStoreMemory> memory;
};

template <>
ClassDef& class_def<VectorStoreMemoryObject>();

}  // namespace qv::py
