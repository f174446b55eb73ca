#include "py/store.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/runtime.hpp"
#include "memory-postgres/store.hpp"
#include "sql/pg.hpp"
#include "memory-sqlite/store.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;

constexpr const char* kModule = "quorvane.store";

Ref import_json() {
  PyObject* m = PyImport_ImportModule("json");
  if (!m) throw_pending();
  return Ref::steal(m);
}

}  // namespace

core::Namespace namespace_from_py(PyObject* obj) {
  if (PyTuple_Check(obj)) return strings_from_py_tuple(obj);
  if (PyList_Check(obj)) return strings_from_py_list(obj);
  try {
    return {to_string(obj)};
  } catch (PyErr&) {
    throw_error(PyExc_RuntimeError, "namespace must be a tuple/list of strings or a single string");
  }
}

nlohmann::json store_value_from_py(PyObject* obj) {
  Ref json_module = import_json();
  PyObject* text = PyObject_CallMethod(json_module.get(), "dumps", "(O)", obj);
  if (!text) throw_pending();
  Ref owned = Ref::steal(text);
  const std::string utf8 = to_string(owned.get());
  try {
    return json::parse(utf8);
  } catch (const json::JsonError& e) {
    throw_error(PyExc_RuntimeError, fmt::format("json decode: {}", e.what()));
  }
}

Ref store_value_to_py(const nlohmann::json& value) { return json_to_py(value); }

Ref store_item_to_py(const core::StoreItem& item) {
  Ref dict = new_dict();
  dict_set_str_list(dict.get(), "namespace", item.ns);
  dict_set_str(dict.get(), "key", item.key);
  dict_set(dict.get(), "value", store_value_to_py(item.value));
  dict_set(dict.get(), "expires_at_ms", item.expires_at_ms ? uint_from(*item.expires_at_ms) : none());
  dict_set_u64(dict.get(), "created_at_ms", item.created_at_ms);
  dict_set_u64(dict.get(), "updated_at_ms", item.updated_at_ms);
  return dict;
}

namespace {

// Search results as item dicts, built one by one from the items where the
// store holds them.
class ItemsBuilder {
 public:
  ItemsBuilder() = default;

  // The list is made at its final length, not grown item by item.
  void expect(std::size_t n) { list_ = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(n)))); }

  void add(const core::StoreItem& item) {
    PyObject* const k_namespace = interned("namespace");
    PyObject* const k_key = interned("key");
    PyObject* const k_value = interned("value");
    PyObject* const k_expires = interned("expires_at_ms");
    PyObject* const k_created = interned("created_at_ms");
    PyObject* const k_updated = interned("updated_at_ms");
    auto set = [](PyObject* dict, PyObject* key, const Ref& value) {
      if (PyDict_SetItem(dict, key, value.get()) < 0) throw_pending();
    };
    // A copy of a dict already holding the six keys in order: no resize at
    // the sixth key, and each set only replaces a value.
    if (!shape_) {
      shape_ = new_dict();
      for (PyObject* k : {k_namespace, k_key, k_value, k_expires, k_created, k_updated})
        if (PyDict_SetItem(shape_.get(), k, Py_None) < 0) throw_pending();
    }
    Ref dict = Ref::steal(must(PyDict_Copy(shape_.get())));
    // Items of one search mostly share their namespace: its part strings
    // (immutable) are made once per run of equal namespaces; each item still
    // gets a list of its own.
    if (!last_ns_ || *last_ns_ != item.ns) {
      parts_.clear();
      for (const std::string& part : item.ns) parts_.push_back(str_from(part));
      last_ns_ = &item.ns;
    }
    Ref ns_list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(parts_.size()))));
    for (std::size_t j = 0; j < parts_.size(); ++j)
      PyList_SetItem(ns_list.get(), static_cast<Py_ssize_t>(j), parts_[j].clone().release());
    set(dict.get(), k_namespace, ns_list);
    set(dict.get(), k_key, str_from(item.key));
    set(dict.get(), k_value, json_to_py(item.value));
    set(dict.get(), k_expires, item.expires_at_ms ? uint_from(*item.expires_at_ms) : none());
    set(dict.get(), k_created, uint_from(item.created_at_ms));
    set(dict.get(), k_updated, uint_from(item.updated_at_ms));
    PyList_SetItem(list_.get(), static_cast<Py_ssize_t>(added_++), dict.release());
  }

  Ref finish() { return list_ ? std::move(list_) : new_list(); }

 private:
  GcPause pause_;
  Ref list_;
  std::size_t added_ = 0;
  Ref shape_;
  const core::Namespace* last_ns_ = nullptr;
  std::vector<Ref> parts_;
};

// get, pop and delete convert the key before the namespace.
std::pair<core::Namespace, std::string> address_from_py(const Signature::Args& a) {
  std::string key = a.convert(1, to_string);
  return {namespace_from_py(a.raw(0)), std::move(key)};
}

// A size_t narrower than 64 bits saturates: no store holds more entries.
std::optional<std::size_t> count_arg(const Signature::Args& a, std::size_t i) {
  auto v = a.convert_opt(i, to_u64);
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::size_t>::max()));
}

// "{Class}.{method}", as signatures name their callables.
template <class Obj>
std::string method_name(const char* method) {
  return std::string(Obj::kName) + "." + method;
}

Ref store_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("InMemoryStore.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(InMemoryStoreObject{std::make_shared<core::InMemoryStore>()}, type);
}

Py_ssize_t store_len(PyObject* self) {
  auto obj = borrow_ref<InMemoryStoreObject>(self);
  return static_cast<Py_ssize_t>(obj->store->size());
}

Ref store_repr(PyObject* self) {
  auto obj = borrow_ref<InMemoryStoreObject>(self);
  return str_from(fmt::format("InMemoryStore(items={})", obj->store->size()));
}

template <class Obj>
Py_ssize_t durable_len(PyObject* self) {
  auto obj = borrow_ref<Obj>(self);
  auto store = obj->store;
  const std::size_t n = block_on_shared(store->count());
  return static_cast<Py_ssize_t>(std::min<std::size_t>(n, PY_SSIZE_T_MAX));
}

template <class Obj>
Ref durable_repr(PyObject* self) {
  auto obj = borrow_ref<Obj>(self);
  return str_from(fmt::format("{}({})", Obj::kName, obj->label));
}

// The store's operations as coroutines that own the store and their
// arguments: a twin's operation runs after its method has returned.
asio::awaitable<std::optional<core::StoreItem>> get_op(core::StorePtr store, core::Namespace ns, std::string key) {
  auto op = store->get(ns, key);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<core::StoreItem>> pop_op(core::StorePtr store, core::Namespace ns, std::string key) {
  auto op = store->pop(ns, key);
  co_return co_await std::move(op);
}

asio::awaitable<void> put_op(core::StorePtr store, core::Namespace ns, std::string key, nlohmann::json value,
                             std::optional<std::uint64_t> ttl_ms) {
  auto op = store->put(ns, key, value, ttl_ms);
  co_await std::move(op);
}

asio::awaitable<bool> remove_op(core::StorePtr store, core::Namespace ns, std::string key) {
  auto op = store->remove(ns, key);
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<core::StoreItem>> search_op(core::StorePtr store, core::Namespace prefix,
                                                        core::SearchQuery query) {
  auto op = store->search(prefix, query);
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<core::Namespace>> list_namespaces_op(core::StorePtr store, core::Namespace prefix,
                                                                 std::optional<std::size_t> limit) {
  auto op = store->list_namespaces(prefix, limit);
  co_return co_await std::move(op);
}

// The in-memory store answers at once: its twins need no runtime hop.
template <class Obj>
constexpr bool kAtOnce = std::is_same_v<Obj, InMemoryStoreObject>;

Ref item_or_none(const std::optional<core::StoreItem>& item) { return item ? store_item_to_py(*item) : none(); }

Ref popped_item(const std::optional<core::StoreItem>& item, const std::string& key) {
  if (!item) {
    PyErr_SetObject(PyExc_KeyError, str_from(key).get());
    throw_pending();
  }
  return store_item_to_py(*item);
}

Ref items_to_py(const std::vector<core::StoreItem>& items) {
  ItemsBuilder out;
  out.expect(items.size());
  for (const auto& item : items) out.add(item);
  return out.finish();
}

Ref namespaces_to_py(const std::vector<core::Namespace>& found) {
  Ref list = new_list();
  for (const auto& ns : found) {
    Ref labels = new_list();
    for (const auto& label : ns) list_append(labels.get(), str_from(label).get());
    list_append(list.get(), labels.get());
  }
  return list;
}

template <class Obj>
Call store_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string name = method_name<Obj>("get");
  static const Signature sig(name.c_str(), {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<Obj>(self);
  auto [ns, key] = address_from_py(a);
  if constexpr (kAtOnce<Obj>) return Call::ready(item_or_none(obj->store->get_now(ns, key)));
  auto op = get_op(obj->store, std::move(ns), std::move(key));
  return Call::wait(std::move(op), &item_or_none).keep(std::move(obj));
}

template <class Obj>
Call store_pop(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string name = method_name<Obj>("pop");
  static const Signature sig(name.c_str(), {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<Obj>(self);
  auto [ns, key] = address_from_py(a);
  if constexpr (kAtOnce<Obj>) return Call::ready(popped_item(obj->store->pop_now(ns, key), key));
  auto op = pop_op(obj->store, std::move(ns), key);
  return Call::wait(std::move(op), [key](std::optional<core::StoreItem>& item) { return popped_item(item, key); })
      .keep(std::move(obj));
}

template <class Obj>
Call store_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string name = method_name<Obj>("put");
  static const Signature sig(name.c_str(), {"namespace", "key", "value", "ttl_ms"}, 3);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<Obj>(self);
  std::string key = a.convert(1, to_string);
  std::optional<std::uint64_t> ttl_ms = a.convert_opt(3, to_u64);
  core::Namespace ns = namespace_from_py(a.raw(0));
  nlohmann::json value = store_value_from_py(a.raw(2));
  if constexpr (kAtOnce<Obj>) {
    obj->store->put_now(ns, key, value, ttl_ms);
    return Call::ready(none());
  }
  auto op = put_op(obj->store, std::move(ns), std::move(key), std::move(value), ttl_ms);
  return Call::wait_none(std::move(op)).keep(std::move(obj));
}

template <class Obj>
Call store_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string name = method_name<Obj>("delete");
  static const Signature sig(name.c_str(), {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<Obj>(self);
  auto [ns, key] = address_from_py(a);
  if constexpr (kAtOnce<Obj>) return Call::ready(bool_from(obj->store->remove_now(ns, key)));
  auto op = remove_op(obj->store, std::move(ns), std::move(key));
  return Call::wait(std::move(op), [](bool& existed) { return bool_from(existed); }).keep(std::move(obj));
}

template <class Obj>
Call store_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string name = method_name<Obj>("search");
  static const Signature sig(name.c_str(), {"namespace_prefix", "query_text", "matches", "limit", "offset"}, 1);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<Obj>(self);
  core::SearchQuery query;
  query.query_text = a.convert_opt(1, to_string);
  PyObject* matches = a.present(2) ? list_arg(a, 2) : nullptr;
  query.limit = count_arg(a, 3);
  query.offset = count_arg(a, 4);
  core::Namespace prefix = namespace_from_py(a.raw(0));
  if (matches) {
    const Py_ssize_t n = PyList_Size(matches);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* entry = PyList_GetItem(matches, i);
      if (!PyTuple_Check(entry)) throw_error(PyExc_RuntimeError, "matches entries must be (path, value) tuples");
      if (PyTuple_Size(entry) != 2) throw_error(PyExc_RuntimeError, "matches tuples must be length 2");
      std::string path = to_string(PyTuple_GetItem(entry, 0));
      query.matches.emplace_back(std::move(path), store_value_from_py(PyTuple_GetItem(entry, 1)));
    }
  }
  if constexpr (kAtOnce<Obj>) {
    // Built straight from the stored items: no copies of them first. The
    // scan takes the store's read lock, which no holder keeps while waiting
    // for the interpreter lock.
    ItemsBuilder out;
    obj->store->search_visit(
        prefix, query, [&](std::size_t n) { out.expect(n); }, [&](const core::StoreItem& item) { out.add(item); });
    return Call::ready(out.finish());
  }
  auto op = search_op(obj->store, std::move(prefix), std::move(query));
  return Call::wait(std::move(op), &items_to_py).keep(std::move(obj));
}

template <class Obj>
Call store_list_namespaces(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string name = method_name<Obj>("list_namespaces");
  static const Signature sig(name.c_str(), {"prefix", "limit"}, 0);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<Obj>(self);
  std::optional<std::size_t> limit = count_arg(a, 1);
  core::Namespace prefix = a.present(0) ? namespace_from_py(a.raw(0)) : core::Namespace{};
  if constexpr (kAtOnce<Obj>) return Call::ready(namespaces_to_py(obj->store->list_namespaces_now(prefix, limit)));
  auto op = list_namespaces_op(obj->store, std::move(prefix), limit);
  return Call::wait(std::move(op), &namespaces_to_py).keep(std::move(obj));
}

// The docstrings of the item methods: InMemoryStore's own, and the durable
// stores' (which say what a database adds).
struct ItemDocs {
  const char* get;
  const char* pop;
  const char* put;
  const char* remove;
  const char* search;
  const char* list_namespaces;
};

constexpr ItemDocs kInMemoryDocs{
    "get($self, namespace, key)\n--\n\n"
    "Fetch the document at `(namespace, key)`. Returns `None` if absent or\n"
    "expired.",
    "pop($self, namespace, key)\n--\n\n"
    "Pop a key \xE2\x80\x94 returns the value or raises KeyError.",
    "put($self, namespace, key, value, ttl_ms=None)\n--\n\n"
    "Insert / replace a JSON document at `(namespace, key)`. `ttl_ms` is\n"
    "relative-from-now milliseconds; omit for non-expiring entries.",
    "delete($self, namespace, key)\n--\n\n"
    "Delete `(namespace, key)`. Returns True if it existed.",
    "search($self, namespace_prefix, query_text=None, matches=None, limit=None, offset=None)\n--\n\n"
    "List items in (or under) a namespace prefix. Filters: `query_text`\n"
    "(substring match, case-insensitive) and `matches` (list of\n"
    "`(json_pointer, expected_value)` tuples). Sort: most-recently-updated\n"
    "first.",
    "list_namespaces($self, prefix=None, limit=None)\n--\n\n"
    "List the distinct namespaces under a prefix. Useful for tenant\n"
    "discovery (e.g. all users with stored memory).",
};

#define QV_DURABLE_ERRORS                                                          \
  "Raises `TypeError` for an argument of the wrong type, `RuntimeError` for a\n" \
  "bad namespace, a database failure, or a stored row that fails its check\n"    \
  "(the message names its namespace and key)."

constexpr ItemDocs kDurableDocs{
    "get($self, namespace, key)\n--\n\n"
    "Fetch the item at `(namespace, key)`.\n\n"
    "`namespace` is a tuple or list of strings or one string; `key` a str.\n"
    "Returns the item dict (`namespace`, `key`, `value`, `expires_at_ms`,\n"
    "`created_at_ms`, `updated_at_ms`), or `None` when absent or expired (an\n"
    "expired item is removed).\n" QV_DURABLE_ERRORS,
    "pop($self, namespace, key)\n--\n\n"
    "Remove the item at `(namespace, key)` and return it.\n\n"
    "Reads and removes in one transaction, so the item returned is the one\n"
    "removed. Returns the item dict. Raises `KeyError` (the key) when absent or\n"
    "expired; a row that fails its check is left in place.\n" QV_DURABLE_ERRORS,
    "put($self, namespace, key, value, ttl_ms=None)\n--\n\n"
    "Insert or replace the JSON value at `(namespace, key)`.\n\n"
    "`value` is anything `json.dumps` takes; it reads back exactly. `ttl_ms`\n"
    "is milliseconds from now until the item expires (`None`: never). The\n"
    "creation time of a replaced item is kept. Returns `None`. Raises the json\n"
    "module's error for a value it refuses, `OverflowError` for a negative\n"
    "`ttl_ms`.\n" QV_DURABLE_ERRORS,
    "delete($self, namespace, key)\n--\n\n"
    "Delete the item at `(namespace, key)`.\n\n"
    "Returns True when a row was there (expired or not), else False.\n" QV_DURABLE_ERRORS,
    "search($self, namespace_prefix, query_text=None, matches=None, limit=None, offset=None)\n--\n\n"
    "List the live items in or under a namespace prefix.\n\n"
    "`query_text`: a case-insensitive substring of the value's JSON text;\n"
    "`matches`: a list of `(json_pointer, expected_value)` tuples, all of\n"
    "which must hold; `limit` and `offset` page the result. Returns item\n"
    "dicts, most recently updated first (ties in namespace and key order);\n"
    "expired items met are removed. Raises `OverflowError` for a negative\n"
    "`limit` or `offset`.\n" QV_DURABLE_ERRORS,
    "list_namespaces($self, prefix=None, limit=None)\n--\n\n"
    "List the distinct namespaces under a prefix.\n\n"
    "`prefix` is a namespace (`None`: all); `limit` caps the count. Returns\n"
    "lists of strings in namespace order.\n" QV_DURABLE_ERRORS,
};

#undef QV_DURABLE_ERRORS

// The item methods every store class has.
template <class Obj>
std::vector<PyMethodDef> item_methods(const ItemDocs& docs) {
  return {
      waiting<store_get<Obj>>("get", docs.get),
      waiting<store_pop<Obj>>("pop", docs.pop),
      waiting<store_put<Obj>>("put", docs.put),
      waiting<store_delete<Obj>>("delete", docs.remove),
      waiting<store_search<Obj>>("search", docs.search),
      waiting<store_list_namespaces<Obj>>("list_namespaces", docs.list_namespaces),
  };
}

// A Python str's repr, for labels that hold outside text.
std::string repr_of(const std::string& text) {
  Ref s = str_from(text);
  Ref r = Ref::steal(must(PyObject_Repr(s.get())));
  return to_string(r.get());
}

Call sqlite_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SqliteStore.open", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  std::string label = "path=" + repr_of(path);
  auto op = memory_sqlite::SqliteStore::open(std::move(path));
  return Call::wait(std::move(op), [label = std::move(label)](std::shared_ptr<memory_sqlite::SqliteStore>& store) {
    return new_class_object(SqliteStoreObject{store, label});
  });
}

Call pg_connect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PostgresStore.connect", {"dsn"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string dsn = a.convert_secret(0, to_string);
  // Where it connects, never with what credentials.
  const sql::PgTarget t = sql::pg_target(dsn);
  auto op = memory_postgres::PostgresStore::connect(std::move(dsn));
  std::string label;
  const std::pair<const char*, const std::string*> parts[] = {
      {"host", &t.host}, {"port", &t.port}, {"dbname", &t.dbname}};
  for (const auto& [key, value] : parts) {
    if (value->empty()) continue;
    if (!label.empty()) label += ", ";
    label += fmt::format("{}={}", key, repr_of(*value));
  }
  return Call::wait(std::move(op), [label = std::move(label)](std::shared_ptr<memory_postgres::PostgresStore>& store) {
    return new_class_object(PostgresStoreObject{store, label});
  });
}

constexpr const char* kPostgresDoc =
    "Durable key-value store in one PostgreSQL database, with the methods,\n"
    "results and orders of `InMemoryStore`, shared by every worker that connects\n"
    "to the database. Connections are pooled; `connect(dsn)` takes the DSN of\n"
    "`PostgresChatHistory` (libpq key=value or `postgresql://` URI) and creates\n"
    "the tables when missing.\n"
    "\n"
    "Values are stored exactly (integers stay integers, floats keep every bit)\n"
    "and as jsonb beside them, so the `matches` filters of `search` run in the\n"
    "database. Expired items are never returned and are removed as writes go.\n"
    "\n"
    "```python\n"
    "from quorvane.store import PostgresStore\n"
    "store = PostgresStore.connect(\"postgresql://app:secret@db:5432/app\")\n"
    "store.put((\"users\", \"alice\"), \"diet\", {\"vegetarian\": True})\n"
    "store.search((\"users\",), matches=[(\"/vegetarian\", True)])\n"
    "```";

constexpr const char* kSqliteDoc =
    "Durable key-value store in one SQLite file, with the methods, results and\n"
    "orders of `InMemoryStore`. Every process that opens the file sees the same\n"
    "items, so what an assistant stored survives a restart and is shared\n"
    "between workers on one machine.\n"
    "\n"
    "Values are stored exactly (integers stay integers, floats keep every bit);\n"
    "a row altered outside the store is reported, naming its namespace and key.\n"
    "Expired items are never returned and are removed as writes go. Writers in\n"
    "several processes wait their turn; an acknowledged write survives the\n"
    "process being killed.\n"
    "\n"
    "```python\n"
    "from quorvane.store import SqliteStore\n"
    "store = SqliteStore.open(\"memory.db\")\n"
    "store.put((\"users\", \"alice\"), \"diet\", {\"vegetarian\": True})\n"
    "# after a restart\n"
    "SqliteStore.open(\"memory.db\").get((\"users\", \"alice\"), \"diet\")[\"value\"]\n"
    "```";

constexpr const char* kSqliteOpenDoc =
    "open(path)\n--\n\n"
    "Open the store in an SQLite file, creating it when missing.\n\n"
    "`path` (a str) is a plain file path; the tables are created when\n"
    "missing. Returns a `SqliteStore`. Raises `TypeError` for a path that is\n"
    "not a str, `RuntimeError` when the file cannot be opened, is not an\n"
    "SQLite database or holds store tables of another shape or schema\n"
    "version (nothing is written then).";

constexpr const char* kPostgresConnectDoc =
    "connect(dsn)\n--\n\n"
    "Connect to a PostgreSQL database, creating the tables when missing.\n\n"
    "`dsn` (a str) is a libpq DSN, key=value or `postgresql://` URI; with no\n"
    "user named, `USER` is taken. Returns a `PostgresStore`. Raises\n"
    "`TypeError` for a DSN that is not a str, `RuntimeError` for a DSN that\n"
    "does not parse, a server that cannot be reached or refuses the login,\n"
    "or store tables of another shape or schema version (nothing is\n"
    "written then); no error holds the DSN.";

// A durable store's class: no constructor, its opening static method, then
// the item methods.
template <class Obj>
ClassDef durable_class(const char* doc, PyMethodDef opener) {
  ClassDef c = make_class<Obj>(Obj::kName, kModule, nullptr, doc);
  c.slots = {slot_len<durable_len<Obj>>(), slot_repr<durable_repr<Obj>>()};
  c.methods = {opener};
  for (auto& m : item_methods<Obj>(kDurableDocs)) c.methods.push_back(m);
  return c;
}

}  // namespace

template <>
ClassDef& class_def<InMemoryStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<InMemoryStoreObject>("InMemoryStore", kModule, "()",
                                                 "An in-process key-value store of JSON documents for long-term agent\n"
                                                 "memory: each document lives at a namespace (a tuple of str, such as\n"
                                                 "(\"users\", \"42\")) and a key, optionally with a time to live. Nothing\n"
                                                 "is persisted. `len(store)` counts the live documents.\n"
                                                 "\n"
                                                 "```python\n"
                                                 "store = InMemoryStore()\n"
                                                 "store.put((\"users\", \"42\"), \"prefs\", {\"theme\": \"dark\"})\n"
                                                 "store.get((\"users\", \"42\"), \"prefs\")\n"
                                                 "store.search((\"users\",), query_text=\"dark\")\n"
                                                 "```");
    c.slots = {slot_new<store_new>(), slot_len<store_len>(), slot_repr<store_repr>()};
    c.methods = item_methods<InMemoryStoreObject>(kInMemoryDocs);
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SqliteStoreObject>() {
  static ClassDef d = durable_class<SqliteStoreObject>(kSqliteDoc, waiting_static<sqlite_open>("open", kSqliteOpenDoc));
  return d;
}

template <>
ClassDef& class_def<PostgresStoreObject>() {
  static ClassDef d =
      durable_class<PostgresStoreObject>(kPostgresDoc, waiting_static<pg_connect>("connect", kPostgresConnectDoc));
  return d;
}

}  // namespace qv::py
