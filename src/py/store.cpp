#include "py/store.hpp"

#include <fmt/format.h>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/runtime.hpp"

namespace qv::py {
namespace {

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

Ref store_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("InMemoryStore.get", {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<InMemoryStoreObject>(self);
  auto [ns, key] = address_from_py(a);
  auto store = obj->store;
  auto item = block_on_shared(store->get(ns, key));
  return item ? store_item_to_py(*item) : none();
}

Ref store_pop(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("InMemoryStore.pop", {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<InMemoryStoreObject>(self);
  auto [ns, key] = address_from_py(a);
  auto store = obj->store;
  auto item = block_on_shared(store->pop(ns, key));
  if (!item) {
    PyErr_SetObject(PyExc_KeyError, str_from(key).get());
    throw_pending();
  }
  return store_item_to_py(*item);
}

Ref store_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("InMemoryStore.put", {"namespace", "key", "value", "ttl_ms"}, 3);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<InMemoryStoreObject>(self);
  std::string key = a.convert(1, to_string);
  std::optional<std::uint64_t> ttl_ms = a.convert_opt(3, to_u64);
  core::Namespace ns = namespace_from_py(a.raw(0));
  nlohmann::json value = store_value_from_py(a.raw(2));
  auto store = obj->store;
  block_on_shared(store->put(ns, key, value, ttl_ms));
  return none();
}

Ref store_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("InMemoryStore.delete", {"namespace", "key"}, 2);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<InMemoryStoreObject>(self);
  auto [ns, key] = address_from_py(a);
  auto store = obj->store;
  return bool_from(block_on_shared(store->remove(ns, key)));
}

Ref store_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("InMemoryStore.search", {"namespace_prefix", "query_text", "matches", "limit", "offset"},
                             1);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<InMemoryStoreObject>(self);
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
  auto store = obj->store;
  // Built straight from the stored items: no copies of them first. The scan
  // takes the store's read lock, which no holder keeps while waiting for
  // the interpreter lock.
  ItemsBuilder out;
  store->search_visit(
      prefix, query, [&](std::size_t n) { out.expect(n); }, [&](const core::StoreItem& item) { out.add(item); });
  return out.finish();
}

Ref store_list_namespaces(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("InMemoryStore.list_namespaces", {"prefix", "limit"}, 0);
  auto a = sig.bind(args, kwargs);
  auto obj = borrow_ref<InMemoryStoreObject>(self);
  std::optional<std::size_t> limit = count_arg(a, 1);
  core::Namespace prefix = a.present(0) ? namespace_from_py(a.raw(0)) : core::Namespace{};
  auto store = obj->store;
  auto found = block_on_shared(store->list_namespaces(prefix, limit));
  Ref list = new_list();
  for (const auto& ns : found) {
    Ref labels = new_list();
    for (const auto& label : ns) list_append(labels.get(), str_from(label).get());
    list_append(list.get(), labels.get());
  }
  return list;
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
    c.methods = {
        method<store_get>("get", "get($self, namespace, key)\n--\n\n"
                                 "Fetch the document at `(namespace, key)`. Returns `None` if absent or\n"
                                 "expired."),
        method<store_pop>("pop", "pop($self, namespace, key)\n--\n\n"
                                 "Pop a key \xE2\x80\x94 returns the value or raises KeyError."),
        method<store_put>("put", "put($self, namespace, key, value, ttl_ms=None)\n--\n\n"
                                 "Insert / replace a JSON document at `(namespace, key)`. `ttl_ms` is\n"
                                 "relative-from-now milliseconds; omit for non-expiring entries."),
        method<store_delete>("delete", "delete($self, namespace, key)\n--\n\n"
                                       "Delete `(namespace, key)`. Returns True if it existed."),
        method<store_search>("search",
                             "search($self, namespace_prefix, query_text=None, matches=None, limit=None, offset=None)"
                             "\n--\n\n"
                             "List items in (or under) a namespace prefix. Filters: `query_text`\n"
                             "(substring match, case-insensitive) and `matches` (list of\n"
                             "`(json_pointer, expected_value)` tuples). Sort: most-recently-updated\n"
                             "first."),
        method<store_list_namespaces>("list_namespaces",
                                      "list_namespaces($self, prefix=None, limit=None)\n--\n\n"
                                      "List the distinct namespaces under a prefix. Useful for tenant\n"
                                      "discovery (e.g. all users with stored memory)."),
    };
    return c;
  }();
  return d;
}

}  // namespace qv::py
