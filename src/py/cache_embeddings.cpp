// quorvane.cache: the embedding stores and CachedEmbeddings in front of the
// embeddings providers.
#include <array>

#include "cache/embedding_cache.hpp"
#include "cache/memory.hpp"
#include "cache/sqlite_store.hpp"
#include "py/cache.hpp"
#include "py/embeddings.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.cache";

Ref memory_embedding_cache_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MemoryEmbeddingCache.__new__", {"max_capacity", "ttl_s"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t capacity = a.given(0) ? a.convert(0, to_u64) : 100000;
  const std::optional<std::uint64_t> ttl = a.convert_opt(1, to_u64);
  cache::EmbeddingCachePtr store;
  if (!ttl) {
    store = cache::build_embedding_memory_cache(capacity);
  } else {
    try {
      store = cache::build_embedding_memory_cache_with_ttl(capacity, *ttl, 0);
    } catch (const par::TimeToLiveTooLong& e) {
      // Bad input is the caller's to fix, not an internal fault.
      throw_value_error(e.what());
    }
  }
  return init_class_object(MemoryEmbeddingCacheObject{std::move(store)}, type);
}

Ref memory_embedding_cache_repr(PyObject* self) {
  borrow_ref<MemoryEmbeddingCacheObject>(self);
  return str_from("MemoryEmbeddingCache()");
}

Ref sqlite_embedding_cache_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SqliteEmbeddingCache.__new__", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  return init_class_object(SqliteEmbeddingCacheObject{cache::open_sqlite_embedding_cache(path)}, type);
}

Ref sqlite_embedding_cache_in_memory(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("in_memory", {}, 0);
  sig.bind(args, kwargs);
  return new_class_object(SqliteEmbeddingCacheObject{cache::open_sqlite_embedding_cache(std::nullopt)});
}

Ref sqlite_embedding_cache_repr(PyObject* self) {
  borrow_ref<SqliteEmbeddingCacheObject>(self);
  return str_from("SqliteEmbeddingCache()");
}

template <class T>
Ref embedding_cache_clear(PyObject* self) {
  cache::EmbeddingCachePtr store = borrow_ref<T>(self)->store;
  block_on_shared(store->clear());
  return none();
}

// ---------------------------------------------------------------------------
// CachedEmbeddings

std::optional<cache::EmbeddingCachePtr> embedding_store_from_py(PyObject* obj) {
  if (auto memory = try_borrow_ref<MemoryEmbeddingCacheObject>(obj)) return (*memory)->store;
  if (auto sqlite = try_borrow_ref<SqliteEmbeddingCacheObject>(obj)) return (*sqlite)->store;
  return std::nullopt;
}

template <class T>
std::optional<core::EmbeddingsPtr> take_provider(PyObject* obj) {
  if (auto me = try_borrow_ref<T>(obj)) return core::EmbeddingsPtr((*me)->inner);
  return std::nullopt;
}

// Only the providers themselves: no wrapper and no CachedEmbeddings.
constexpr std::array kProviders = {
    &take_provider<FunctionEmbeddingsObject>, &take_provider<OpenAIEmbeddingsObject>,
    &take_provider<CohereEmbeddingsObject>,   &take_provider<VoyageEmbeddingsObject>,
    &take_provider<GeminiEmbeddingsObject>,   &take_provider<BedrockEmbeddingsObject>,
    &take_provider<JinaEmbeddingsObject>,
};

Ref cached_embeddings_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CachedEmbeddings.__new__", {"embeddings", "cache"}, 2);
  auto a = sig.bind(args, kwargs);
  std::optional<cache::EmbeddingCachePtr> store = embedding_store_from_py(a.raw(1));
  if (!store) throw_type_error("cache must be MemoryEmbeddingCache or SqliteEmbeddingCache");
  std::optional<core::EmbeddingsPtr> provider;
  for (auto take : kProviders) {
    provider = take(a.raw(0));
    if (provider) break;
  }
  if (!provider)
    throw_type_error(
        "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
        "GeminiEmbeddings, BedrockEmbeddings, or JinaEmbeddings");
  CachedEmbeddingsObject value;
  value.name = std::string((*provider)->name());
  value.dimensions = (*provider)->dimensions();
  value.inner = std::make_shared<cache::CachedEmbeddings>(std::move(*provider), std::move(*store));
  return init_class_object(std::move(value), type);
}

Ref cached_embeddings_name(PyObject* self) { return str_from(borrow_ref<CachedEmbeddingsObject>(self)->name); }

Ref cached_embeddings_dimensions(PyObject* self) {
  return uint_from(borrow_ref<CachedEmbeddingsObject>(self)->dimensions);
}

Ref cached_embeddings_embed_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CachedEmbeddings.embed_query", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string text = a.convert(0, to_string);
  core::EmbeddingsPtr inner = borrow_ref<CachedEmbeddingsObject>(self)->inner;
  core::Vector v = block_on_shared(inner->embed_query(std::move(text)));
  return floats_to_py(v);
}

Ref cached_embeddings_embed_documents(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CachedEmbeddings.embed_documents", {"texts"}, 1);
  auto a = sig.bind(args, kwargs);
  std::vector<std::string> texts = a.convert(0, strings_from_py_sequence);
  core::EmbeddingsPtr inner = borrow_ref<CachedEmbeddingsObject>(self)->inner;
  std::vector<core::Vector> rows = block_on_shared(inner->embed_documents(std::move(texts)));
  return float_rows_to_py(std::move(rows));
}

Ref cached_embeddings_repr(PyObject* self) {
  auto me = borrow_ref<CachedEmbeddingsObject>(self);
  return str_from("CachedEmbeddings(model='" + me->name + "', dimensions=" + std::to_string(me->dimensions) + ")");
}

constexpr const char* kMemoryEmbeddingCacheDoc =
    "In-memory LRU cache for embedding vectors. TTL optional. Pair with\n"
    "`CachedEmbeddings` to wrap any embeddings provider with read-through\n"
    "caching keyed on `(model, text)`.";

constexpr const char* kSqliteEmbeddingCacheDoc =
    "SQLite-backed embedding cache. Durable across process restarts \xe2\x80\x94 indexing\n"
    "jobs that span multiple runs get the full cost savings. Pair with\n"
    "`CachedEmbeddings` to wrap any embeddings provider.\n"
    "\n"
    "`path` = file path (creates+opens with WAL journal); use `in_memory()`\n"
    "staticmethod for ephemeral testing. Same `EmbeddingCache` trait as\n"
    "`MemoryEmbeddingCache`, so they're interchangeable behind `CachedEmbeddings`.";

constexpr const char* kCachedEmbeddingsDoc =
    "Wraps any embeddings provider with read-through caching. Cache is keyed\n"
    "on `(provider.name, text)` so swapping providers cleanly invalidates.\n"
    "`embed_documents` only sends MISSES to the inner provider \xe2\x80\x94 agents and\n"
    "indexing pipelines reliably re-embed corpora that mostly didn't change.";

}  // namespace

template <>
ClassDef& class_def<MemoryEmbeddingCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryEmbeddingCacheObject>("MemoryEmbeddingCache", kModule,
                                                        "(max_capacity=100000, ttl_s=None)", kMemoryEmbeddingCacheDoc);
    c.slots = {slot_new<memory_embedding_cache_new>(), slot_repr<memory_embedding_cache_repr>()};
    c.methods = {method_noargs<embedding_cache_clear<MemoryEmbeddingCacheObject>>("clear", "clear($self)\n--\n\n")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SqliteEmbeddingCacheObject>() {
  static ClassDef d = [] {
    ClassDef c =
        make_class<SqliteEmbeddingCacheObject>("SqliteEmbeddingCache", kModule, "(path)", kSqliteEmbeddingCacheDoc);
    c.slots = {slot_new<sqlite_embedding_cache_new>(), slot_repr<sqlite_embedding_cache_repr>()};
    c.methods = {
        static_method<sqlite_embedding_cache_in_memory>(
            "in_memory", "in_memory()\n--\n\nOpen an in-memory SQLite cache \xe2\x80\x94 for tests. Not durable."),
        method_noargs<embedding_cache_clear<SqliteEmbeddingCacheObject>>("clear", "clear($self)\n--\n\n")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<CachedEmbeddingsObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<CachedEmbeddingsObject>("CachedEmbeddings", kModule, "(embeddings, cache)",
                                                    kCachedEmbeddingsDoc);
    c.slots = {slot_new<cached_embeddings_new>(), slot_repr<cached_embeddings_repr>()};
    c.methods = {method<cached_embeddings_embed_query>("embed_query", "embed_query($self, text)\n--\n\n"),
                 method<cached_embeddings_embed_documents>("embed_documents", "embed_documents($self, texts)\n--\n\n")};
    c.getters = {getter<cached_embeddings_name>("name"), getter<cached_embeddings_dimensions>("dimensions")};
    return c;
  }();
  return d;
}

}  // namespace qv::py
