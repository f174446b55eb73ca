// quorvane.cache: the response-store classes handed to the providers'
// with_cache.
#pragma once

#include "cache/backend.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct MemoryCacheObject {
  cache::CachePtr store;
};

struct SqliteCacheObject {
  cache::CachePtr store;
};

template <>
ClassDef& class_def<MemoryCacheObject>();
template <>
ClassDef& class_def<SqliteCacheObject>();

// The store behind a response-cache object; ValueError "expected
// MemoryCache or SqliteCache" for anything else.
cache::CachePtr llm_cache_from_py(PyObject* obj);

// Replaces `inner` by a cached model over it and the store of `cache`.
void wrap_with_cache(core::ChatModelPtr& inner, PyObject* cache);

}  // namespace qv::py
