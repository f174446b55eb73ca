#include "py/cache.hpp"

#include "cache/cached_model.hpp"
#include "cache/memory.hpp"
#include "cache/sqlite_store.hpp"
#include "py/frame/args.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.cache";

Ref memory_cache_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MemoryCache.__new__", {"max_capacity"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t capacity = a.given(0) ? a.convert(0, to_u64) : 10000;
  return init_class_object(MemoryCacheObject{cache::build_llm_memory_cache(capacity)}, type);
}

template <class T>
Ref cache_clear(PyObject* self) {
  cache::CachePtr store = borrow_ref<T>(self)->store;
  block_on_shared(store->clear());
  return none();
}

Ref memory_cache_repr(PyObject*) { return str_from("MemoryCache(...)"); }

Ref sqlite_cache_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SqliteCache.__new__", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  cache::CachePtr store;
  {
    GilRelease unlocked;  // opening may wait on another process's lock
    store = cache::open_sqlite_llm_cache(path);
  }
  return init_class_object(SqliteCacheObject{std::move(store)}, type);
}

Ref sqlite_cache_in_memory(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("in_memory", {}, 0);
  sig.bind(args, kwargs);
  return new_class_object(SqliteCacheObject{cache::open_sqlite_llm_cache(std::nullopt)});
}

Ref sqlite_cache_repr(PyObject*) { return str_from("SqliteCache(...)"); }

}  // namespace

template <>
ClassDef& class_def<MemoryCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryCacheObject>("MemoryCache", kModule, "(max_capacity=10000)", "");
    c.slots = {slot_new<memory_cache_new>(), slot_repr<memory_cache_repr>()};
    c.methods = {method_noargs<cache_clear<MemoryCacheObject>>("clear", "clear($self)\n--\n\n")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SqliteCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SqliteCacheObject>("SqliteCache", kModule, "(path)", "");
    c.slots = {slot_new<sqlite_cache_new>(), slot_repr<sqlite_cache_repr>()};
    c.methods = {static_method<sqlite_cache_in_memory>("in_memory", "in_memory()\n--\n\n"),
                 method_noargs<cache_clear<SqliteCacheObject>>("clear", "clear($self)\n--\n\n")};
    return c;
  }();
  return d;
}

cache::CachePtr llm_cache_from_py(PyObject* obj) {
  if (auto memory = try_borrow_ref<MemoryCacheObject>(obj)) return (*memory)->store;
  if (auto sqlite = try_borrow_ref<SqliteCacheObject>(obj)) return (*sqlite)->store;
  throw_value_error("expected MemoryCache or SqliteCache");
}

void wrap_with_cache(core::ChatModelPtr& inner, PyObject* cache) {
  inner = std::make_shared<cache::CachedModel>(inner, llm_cache_from_py(cache));
}

}  // namespace qv::py
