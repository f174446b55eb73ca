// quorvane.cache: RedisCache, the Python face of the shared Redis store.
#include "core/model.hpp"
#include "py/cache.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.cache";

Call redis_connect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("connect", {"url"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string url = a.convert(0, to_string);
  auto op = cache::RedisStore::connect(std::move(url));
  return Call::wait(std::move(op), [](std::shared_ptr<cache::RedisStore>& store) {
    return new_class_object(RedisCacheObject{std::move(store), std::nullopt});
  });
}

Ref redis_with_ttl_seconds(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("with_ttl_seconds", {"ttl_seconds"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<RedisCacheObject>(self);
  const std::uint64_t ttl = a.convert(0, to_u64);
  return new_class_object(RedisCacheObject{me->store, ttl});
}

Ref hit_to_py(const std::optional<core::ChatResponse>& hit) {
  if (!hit) return none();
  Ref d = new_dict();
  dict_set_str(d.get(), "text", core::message_text(hit->message));
  dict_set_str(d.get(), "model", hit->model);
  return d;
}

// The store's calls read their key by reference: the key lives in this frame.
boost::asio::awaitable<std::optional<core::ChatResponse>> run_get(std::shared_ptr<cache::RedisStore> store,
                                                                  std::string key) {
  auto call = store->get(key);
  co_return co_await std::move(call);
}

boost::asio::awaitable<void> run_remove(std::shared_ptr<cache::RedisStore> store, std::string key) {
  auto call = store->remove(key);
  co_await std::move(call);
}

Call redis_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("get", {"key"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<RedisCacheObject>(self);
  std::string key = a.convert(0, to_string);
  return Call::wait(run_get(me->store, std::move(key)), &hit_to_py).keep(std::move(me));
}

Call redis_invalidate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("invalidate", {"key"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<RedisCacheObject>(self);
  std::string key = a.convert(0, to_string);
  return Call::wait_none(run_remove(me->store, std::move(key))).keep(std::move(me));
}

Call redis_clear(PyObject* self) {
  std::shared_ptr<cache::RedisStore> store = borrow_ref<RedisCacheObject>(self)->store;
  auto op = store->clear();
  return Call::wait_none(std::move(op)).keep(std::move(store));
}

// Never the URL: it may carry a password.
Ref redis_repr(PyObject* self) {
  borrow_ref<RedisCacheObject>(self);
  return str_from("RedisCache(...)");
}

constexpr const char* kRedisCacheDoc =
    "Redis-backed cache. Cross-process / multi-instance LLM-response cache\n"
    "for distributed agent fleets \xe2\x80\x94 pair with autoscaled / serverless\n"
    "deployments where multiple workers should share cache hits.\n"
    "\n"
    "`RedisCache.connect(url)` is the entry point; `url` accepts the\n"
    "standard `redis://[user:pass@]host[:port][/db]` format.\n"
    "`with_ttl_seconds(...)` applies an expiry to every entry.\n"
    "\n"
    "Keys are namespaced under `quorvane:cache:` so `clear()` only drops\n"
    "quorvane entries (preserves checkpointer / other tenant data).\n"
    "\n"
    "```python\n"
    "from quorvane.cache import RedisCache\n"
    "cache = RedisCache.connect(\"redis://localhost:6379/0\")\n"
    "cache = cache.with_ttl_seconds(3600)  # 1-hour TTL on entries\n"
    "```";

}  // namespace

template <>
ClassDef& class_def<RedisCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<RedisCacheObject>("RedisCache", kModule, nullptr, kRedisCacheDoc);
    c.slots = {slot_repr<redis_repr>()};
    c.methods = {
        waiting_static<redis_connect>(
            "connect", "connect(url)\n--\n\nConnect via Redis URL. Blocks until the connection manager is up."),
        method<redis_with_ttl_seconds>("with_ttl_seconds",
                                       "with_ttl_seconds($self, ttl_seconds)\n--\n\n"
                                       "Apply a default TTL to every put. Returns a NEW cache wrapper\n"
                                       "(Pythonic \xe2\x80\x94 `cache = cache.with_ttl_seconds(3600)`)."),
        waiting<redis_get>("get", "get($self, key)\n--\n\nGet a cached response by key. Returns `None` if missing."),
        waiting<redis_invalidate>("invalidate", "invalidate($self, key)\n--\n\nDrop a single key."),
        waiting_noargs<redis_clear>("clear",
                                   "clear($self)\n--\n\n"
                                   "Drop all quorvane cache entries (matches `quorvane:cache:` prefix).\n"
                                   "Does NOT FLUSHDB \xe2\x80\x94 preserves checkpointer + other tenants."),
    };
    return c;
  }();
  return d;
}

}  // namespace qv::py
