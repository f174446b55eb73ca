// quorvane.store's SemanticStore: long-term memory recalled by meaning, over
// the entries of an InMemoryStore, a SqliteStore or a PostgresStore.
#include <fmt/format.h>

#include "core/semantic_store.hpp"
#include "py/embeddings.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"
#include "py/store.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;

constexpr const char* kModule = "quorvane.store";

Ref semantic_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticStore.__new__", {"store", "embedder"}, 2);
  auto a = sig.bind(args, kwargs);
  core::StorePtr store;
  if (auto mem = try_borrow_ref<InMemoryStoreObject>(a.raw(0))) {
    // A copy of the core shares its map: both objects see one set of entries.
    store = std::make_shared<core::InMemoryStore>(*(*mem)->store);
  } else if (auto file = try_borrow_ref<SqliteStoreObject>(a.raw(0))) {
    store = (*file)->store;
  } else if (auto db = try_borrow_ref<PostgresStoreObject>(a.raw(0))) {
    store = (*db)->store;
  } else {
    throw_error(PyExc_RuntimeError, "store must be a quorvane InMemoryStore, SqliteStore or PostgresStore");
  }
  core::EmbeddingsPtr embedder = embeddings_from_py(a.raw(1));
  return init_class_object(SemanticStoreObject{core::SemanticStore{std::move(store), std::move(embedder)}}, type);
}

Ref semantic_repr(PyObject* self) {
  borrow_ref<SemanticStoreObject>(self);
  return str_from("SemanticStore()");
}

Ref entry_to_py(const std::optional<std::pair<std::string, nlohmann::json>>& found) {
  if (!found) return none();
  Ref out = new_dict();
  dict_set_str(out.get(), "text", found->first);
  dict_set(out.get(), "value", store_value_to_py(found->second));
  return out;
}

Ref hits_to_py(const std::vector<core::SemanticHit>& hits) {
  Ref list = new_list();
  for (const auto& h : hits) {
    Ref item = new_dict();
    dict_set_str_list(item.get(), "namespace", h.ns);
    dict_set_str(item.get(), "key", h.key);
    dict_set_str(item.get(), "text", h.text);
    dict_set(item.get(), "value", store_value_to_py(h.value));
    dict_set_f64(item.get(), "score", static_cast<double>(h.score));
    dict_set_u64(item.get(), "created_at_ms", h.created_at_ms);
    dict_set_u64(item.get(), "updated_at_ms", h.updated_at_ms);
    list_append(list.get(), item.get());
  }
  return list;
}

Call semantic_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticStore.put", {"namespace", "key", "text", "value", "ttl_ms"}, 3);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<SemanticStoreObject>(self);
  std::string key = a.convert(1, to_string);
  std::string text = a.convert(2, to_string);
  auto ttl = a.convert_opt(4, to_u64);
  core::Namespace ns = namespace_from_py(a.raw(0));
  nlohmann::json value = a.present(3) ? store_value_from_py(a.raw(3)) : nlohmann::json(nullptr);
  auto op = core::semantic_put(obj->record, std::move(ns), std::move(key), std::move(text), std::move(value), ttl);
  return Call::wait_none(std::move(op)).keep(std::move(obj));
}

Call semantic_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticStore.get", {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<SemanticStoreObject>(self);
  std::string key = a.convert(1, to_string);
  core::Namespace ns = namespace_from_py(a.raw(0));
  auto op = core::semantic_get(obj->record, std::move(ns), std::move(key));
  return Call::wait(std::move(op), &entry_to_py).keep(std::move(obj));
}

Call semantic_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticStore.delete", {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<SemanticStoreObject>(self);
  std::string key = a.convert(1, to_string);
  core::Namespace ns = namespace_from_py(a.raw(0));
  auto op = core::semantic_delete(obj->record, std::move(ns), std::move(key));
  return Call::wait(std::move(op), [](bool& existed) { return bool_from(existed); }).keep(std::move(obj));
}

Call semantic_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SemanticStore.search", {"namespace", "query", "k"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<SemanticStoreObject>(self);
  std::string query = a.convert(1, to_string);
  const std::uint64_t k = a.given(2) ? a.convert(2, to_u64) : 5;
  core::Namespace ns = namespace_from_py(a.raw(0));
  auto op = core::semantic_search(obj->record, std::move(ns), std::move(query), k);
  return Call::wait(std::move(op), &hits_to_py).keep(std::move(obj));
}

constexpr const char* kSemanticDoc =
    "Long-term memory store with semantic-search recall.\n"
    "\n"
    "Wraps a `Store` (`InMemoryStore`, `SqliteStore` or `PostgresStore`) with an\n"
    "`Embeddings` provider so that `search` ranks items by meaning, not just exact\n"
    "match. Each item is stored as `{\"_emb\": [...], \"_text\": text, \"value\": value}`;\n"
    "`get` strips the wrapper before returning. The vector is part of the stored\n"
    "item, so over a durable store another process searches it without\n"
    "embedding it again.\n"
    "\n"
    "The search's cosine pass runs in parallel over every item of the namespace\n"
    "(brute force): fine up to about 10,000 items per namespace. Beyond that, an\n"
    "approximate-nearest-neighbour or pgvector vector store is the tool.\n"
    "\n"
    "```python\n"
    "from quorvane.store import InMemoryStore, SemanticStore\n"
    "from quorvane.embeddings import OpenAIEmbeddings\n"
    "\n"
    "memory = SemanticStore(InMemoryStore(), OpenAIEmbeddings(api_key, \"text-embedding-3-small\"))\n"
    "memory.put((\"users\", \"alice\"), \"diet\", \"Alice is vegetarian\", {\"source\": \"chat\"})\n"
    "for hit in memory.search((\"users\", \"alice\"), \"what does she eat?\", k=3):\n"
    "    print(hit[\"score\"], hit[\"text\"], hit[\"value\"])\n"
    "```";

}  // namespace

template <>
ClassDef& class_def<SemanticStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SemanticStoreObject>("SemanticStore", kModule, "(store, embedder)", kSemanticDoc);
    c.slots = {slot_new<semantic_new>(), slot_repr<semantic_repr>()};
    c.methods = {
        waiting<semantic_put>("put", "put($self, namespace, key, text, value=None, ttl_ms=None)\n--\n\n"
                                    "Embed `text`, store at `(namespace, key)` alongside `value`.\n"
                                    "Subsequent `search(namespace, query)` calls rank by cosine\n"
                                    "similarity between `embed(query)` and stored embeddings."),
        waiting<semantic_get>("get", "get($self, namespace, key)\n--\n\n"
                                    "Fetch `(namespace, key)`. Returns `{\"text\", \"value\"}` or `None`.\n"
                                    "The internal `_emb` / `_text` wrapper is stripped before return."),
        waiting<semantic_delete>("delete", "delete($self, namespace, key)\n--\n\n"
                                          "Delete `(namespace, key)`. True if it existed."),
        waiting<semantic_search>("search", "search($self, namespace, query, k=5)\n--\n\n"
                                          "Cosine top-k under `namespace_prefix`. Returns a list of dicts\n"
                                          "`{\"namespace\", \"key\", \"text\", \"value\", \"score\", \"created_at_ms\",\n"
                                          "\"updated_at_ms\"}` sorted by score descending."),
    };
    return c;
  }();
  return d;
}

}  // namespace qv::py
