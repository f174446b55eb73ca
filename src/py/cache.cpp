#include "py/cache.hpp"

#include "cache/cached_model.hpp"
#include "cache/memory.hpp"
#include "cache/semantic.hpp"
#include "cache/sqlite_store.hpp"
#include "py/embeddings.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/convert.hpp"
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
Call cache_clear(PyObject* self) {
  cache::CachePtr store = borrow_ref<T>(self)->store;
  auto op = store->clear();
  return Call::wait_none(std::move(op)).keep(std::move(store));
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


Ref semantic_cache_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticCache.__new__", {"embeddings", "threshold", "max_entries"}, 1);
  auto a = sig.bind(args, kwargs);
  core::EmbeddingsPtr embeddings =
      a.convert(0, [](PyObject* o) -> core::EmbeddingsPtr { return borrow_ref<FunctionEmbeddingsObject>(o)->inner; });
  const float threshold = a.given(1) ? a.convert(1, to_f32) : 0.95f;
  const std::uint64_t max_entries = a.given(2) ? a.convert(2, to_u64) : 10000;
  auto store = std::make_shared<cache::SemanticCache>(std::move(embeddings), threshold, max_entries);
  return init_class_object(SemanticCacheObject{std::move(store)}, type);
}

Ref semantic_cache_clear(PyObject* self) {
  borrow_ref<SemanticCacheObject>(self)->store->clear();
  return none();
}

Py_ssize_t semantic_cache_len(PyObject* self) {
  return static_cast<Py_ssize_t>(borrow_ref<SemanticCacheObject>(self)->store->len());
}

Ref semantic_cache_repr(PyObject* self) {
  const std::size_t n = borrow_ref<SemanticCacheObject>(self)->store->len();
  return str_from("SemanticCache(entries=" + std::to_string(n) + ")");
}

constexpr const char* kMemoryCacheDoc =
    "In-process cache of chat responses, keyed on the model's name, the messages\n"
    "and the call options; entries never expire and the process's end loses them.\n"
    "Attach it with a chat model's `with_cache(cache)`: an `invoke` found in the\n"
    "cache does not reach the model (streams are never cached).\n"
    "\n"
    "Args:\n"
    "    max_capacity: the most entries kept; past it, rarely used ones go first.";

constexpr const char* kSqliteCacheDoc =
    "Chat-response cache in one SQLite table, shared by every process that opens\n"
    "the file and kept across restarts; `SqliteCache.in_memory()` gives a private\n"
    "one. Attach it with a chat model's `with_cache(cache)`.\n"
    "\n"
    "Args:\n"
    "    path: the database file, created when missing.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: the file cannot be opened or its table made.";

constexpr const char* kSemanticCacheDoc =
    "Semantic cache \xe2\x80\x94 looks up cached responses by embedding cosine similarity.\n"
    "Use a conservative `threshold` (\xe2\x89\xa5 0.95) in production. Not yet wired into\n"
    "`.with_cache()`; attach it with a provider's `.with_semantic_cache(cache)` instead.";

}  // namespace

template <>
ClassDef& class_def<MemoryCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryCacheObject>("MemoryCache", kModule, "(max_capacity=10000)", kMemoryCacheDoc);
    c.slots = {slot_new<memory_cache_new>(), slot_repr<memory_cache_repr>()};
    c.methods = {waiting_noargs<cache_clear<MemoryCacheObject>>("clear", "clear($self)\n--\n\n"
        "Remove every entry.\n"
        "\n"
        "Raises:\n"
        "    RuntimeError: the store call failed.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SqliteCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SqliteCacheObject>("SqliteCache", kModule, "(path)", kSqliteCacheDoc);
    c.slots = {slot_new<sqlite_cache_new>(), slot_repr<sqlite_cache_repr>()};
    c.methods = {static_method<sqlite_cache_in_memory>("in_memory", "in_memory()\n--\n\n"
        "Open a private in-memory SQLite cache, for tests; nothing is kept.\n"
        "\n"
        "Returns:\n"
        "    A new `SqliteCache`."),
                 waiting_noargs<cache_clear<SqliteCacheObject>>("clear", "clear($self)\n--\n\n"
                     "Remove every entry.\n"
                     "\n"
                     "Raises:\n"
                     "    RuntimeError: the store call failed.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SemanticCacheObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SemanticCacheObject>("SemanticCache", kModule,
                                                 "(embeddings, threshold=0.95, max_entries=10000)", kSemanticCacheDoc);
    c.slots = {slot_new<semantic_cache_new>(), slot_len<semantic_cache_len>(), slot_repr<semantic_cache_repr>()};
    c.methods = {method_noargs<semantic_cache_clear>("clear", "clear($self)\n--\n\n"
                     "Remove every entry.")};
    return c;
  }();
  return d;
}

void wrap_with_semantic_cache(core::ChatModelPtr& inner, const Signature::Args& a, std::size_t cache) {
  cache::SemanticCachePtr store =
      a.convert(cache, [](PyObject* o) { return borrow_ref<SemanticCacheObject>(o)->store; });
  inner = std::make_shared<cache::SemanticCachedModel>(inner, std::move(store));
}

cache::CachePtr llm_cache_from_py(PyObject* obj) {
  if (auto memory = try_borrow_ref<MemoryCacheObject>(obj)) return (*memory)->store;
  if (auto sqlite = try_borrow_ref<SqliteCacheObject>(obj)) return (*sqlite)->store;
  throw_value_error("expected MemoryCache or SqliteCache");
}

const cache::CachedModel* cached_model_of(const core::ChatModelPtr& model) {
  return dynamic_cast<const cache::CachedModel*>(model.get());
}

std::optional<PlainMessages> plain_text_messages(PyObject* list) {
  static const KeySet keys{"role", "content"};
  const Py_ssize_t n = PyList_Size(list);
  PlainMessages out;
  out.messages.reserve(static_cast<std::size_t>(n));
  out.held.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    PyObject* fields[2];
    if (!PyDict_CheckExact(item) || PyDict_Size(item) != 2 || !dict_fields(item, keys, fields)) return std::nullopt;
    PyObject* role = fields[0];
    PyObject* content = fields[1];
    if (!role || !content || !PyUnicode_CheckExact(role) || !PyUnicode_CheckExact(content)) return std::nullopt;
    Py_ssize_t role_size = 0, text_size = 0;
    const char* role_text = PyUnicode_AsUTF8AndSize(role, &role_size);
    const char* text = role_text ? PyUnicode_AsUTF8AndSize(content, &text_size) : nullptr;
    if (!text) {
      PyErr_Clear();  // a lone surrogate: the full way raises it
      return std::nullopt;
    }
    std::optional<core::Role> r = core::role_from_name(std::string_view(role_text, static_cast<std::size_t>(role_size)));
    if (!r) return std::nullopt;
    out.messages.push_back({*r, std::string_view(text, static_cast<std::size_t>(text_size))});
    out.held.push_back(Ref::borrow(content));
  }
  return out;
}

namespace {

boost::asio::awaitable<core::ChatResponse> run_keyed(std::shared_ptr<const cache::CachedModel> model, std::string key,
                                              bool read, std::vector<core::Message> messages,
                                              core::ChatOptions options) {
  auto call = model->invoke_keyed(std::move(key), read, std::move(messages), options);
  co_return co_await std::move(call);
}

}  // namespace

Call cached_invoke_plain(const core::ChatModelPtr& model, const cache::CachedModel& cached,
                         const PlainMessages& plain, core::ChatOptions options) {
  std::string key = cache::llm_cache_key(cached.key_model(), plain.messages, options);
  cache::ReadAtOnce found;
  {
    GilRelease unlocked;
    found = cached.answer_at_once(key);
  }
  if (found.hit) return Call::ready(chat_response_to_py(*found.hit));
  // The model gets the very texts that were hashed, whatever other threads
  // did to the caller's list meanwhile.
  std::vector<core::Message> messages;
  messages.reserve(plain.messages.size());
  for (const cache::TextMessage& m : plain.messages) messages.push_back(core::Message::of(m.role, std::string(m.text)));
  std::shared_ptr<const cache::CachedModel> keyed(model, &cached);
  auto op = run_keyed(std::move(keyed), std::move(key), !found.none_stored, std::move(messages), std::move(options));
  return Call::wait(std::move(op), &chat_response_to_py);
}

void wrap_with_cache(core::ChatModelPtr& inner, PyObject* cache) {
  inner = std::make_shared<cache::CachedModel>(inner, llm_cache_from_py(cache));
}

}  // namespace qv::py
