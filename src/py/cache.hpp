// quorvane.cache: the response-store classes handed to the providers'
// with_cache.
#pragma once

#include "cache/backend.hpp"
#include "cache/cached_model.hpp"
#include "cache/redis_backend.hpp"
#include "cache/semantic.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct MemoryCacheObject {
  cache::CachePtr store;
};

struct SqliteCacheObject {
  cache::CachePtr store;
};

// The expiry given to with_ttl_seconds is kept but read by nothing: the
// store writes no entry.
struct RedisCacheObject {
  std::shared_ptr<cache::RedisStore> store;
  std::optional<std::uint64_t> ttl_seconds;
};

struct SemanticCacheObject {
  cache::SemanticCachePtr store;
};

struct MemoryEmbeddingCacheObject {
  cache::EmbeddingCachePtr store;
};

struct SqliteEmbeddingCacheObject {
  cache::EmbeddingCachePtr store;
};

// The float objects of rows this object handed out, shared by later equal
// rows (see cache_embeddings.cpp); touched only with the interpreter lock.
class SharedRows;

// `inner` is the native cached provider, as embeddings_from_py takes it.
struct CachedEmbeddingsObject {
  std::string name;
  core::EmbeddingsPtr inner;
  std::uint64_t dimensions = 0;
  std::shared_ptr<SharedRows> rows;
};

template <>
ClassDef& class_def<MemoryCacheObject>();
template <>
ClassDef& class_def<RedisCacheObject>();
template <>
ClassDef& class_def<SemanticCacheObject>();
template <>
ClassDef& class_def<MemoryEmbeddingCacheObject>();
template <>
ClassDef& class_def<SqliteEmbeddingCacheObject>();
template <>
ClassDef& class_def<CachedEmbeddingsObject>();
template <>
ClassDef& class_def<SqliteCacheObject>();

// The store behind a response-cache object; ValueError "expected
// MemoryCache or SqliteCache" for anything else.
cache::CachePtr llm_cache_from_py(PyObject* obj);

// Replaces `inner` by a cached model over it and the store of `cache`.
void wrap_with_cache(core::ChatModelPtr& inner, PyObject* cache);

// Messages in the plainest form, each an exact dict of exactly "role" (one
// of the four names) and "content" (a str): their texts borrowed from the
// strs, which `held` keeps alive while the lock is released.
struct PlainMessages {
  std::vector<cache::TextMessage> messages;
  std::vector<Ref> held;
};

// `model` when it answers from a response store, else null.
const cache::CachedModel* cached_model_of(const core::ChatModelPtr& model);
// The messages of `list` when all are plain, read with the lock held;
// nullopt (nothing raised) for any other form.
std::optional<PlainMessages> plain_text_messages(PyObject* list);
// invoke() of plain messages through `cached`, the outermost model of
// `model`, as the response dict: the key made once from the borrowed texts,
// the store read first on this thread with the lock released; without a
// hit there the model is asked with that key, the store's read skipped when
// it said nothing is stored.
Call cached_invoke_plain(const core::ChatModelPtr& model, const cache::CachedModel& cached,
                        const PlainMessages& plain, core::ChatOptions options);

// Replaces `inner` by a semantic-cached model over the store of the
// `cache` argument (a SemanticCache; otherwise the labelled TypeError).
void wrap_with_semantic_cache(core::ChatModelPtr& inner, const Signature::Args& a, std::size_t cache);

}  // namespace qv::py
