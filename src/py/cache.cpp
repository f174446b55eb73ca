#include "py/cache.hpp"

#include "cache/cached_model.hpp"
#include "cache/memory.hpp"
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

Ref memory_cache_clear(PyObject* self) {
  cache::CachePtr store = borrow_ref<MemoryCacheObject>(self)->store;
  block_on_shared(store->clear());
  return none();
}

Ref memory_cache_repr(PyObject*) { return str_from("MemoryCache(...)"); }

}  // namespace

template <>
ClassDef& class_def<MemoryCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryCacheObject>("MemoryCache", kModule, "(max_capacity=10000)", "");
    c.slots = {slot_new<memory_cache_new>(), slot_repr<memory_cache_repr>()};
    c.methods = {method_noargs<memory_cache_clear>("clear", "clear($self)\n--\n\n")};
    return c;
  }();
  return d;
}

cache::CachePtr llm_cache_from_py(PyObject* obj) {
  if (auto memory = try_borrow_ref<MemoryCacheObject>(obj)) return (*memory)->store;
  throw_value_error("expected MemoryCache or SqliteCache");
}

void wrap_with_cache(core::ChatModelPtr& inner, PyObject* cache) {
  inner = std::make_shared<cache::CachedModel>(inner, llm_cache_from_py(cache));
}

}  // namespace qv::py
