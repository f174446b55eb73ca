#include "py/retrieval.hpp"

#include <optional>

#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"
#include "stores-memory/memory_store.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;
constexpr const char* kModule = "quorvane.retrieval";

// Every store class holds its store first; the methods below serve them all.
template <class T>
retrieval::VectorStorePtr store_of(PyObject* self) {
  return borrow_ref<T>(self)->store;
}

template <class T>
Ref store_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("add", {"docs", "embeddings"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* docs_list = list_arg(a, 0);
  PyObject* rows_list = list_arg(a, 1);
  retrieval::VectorStorePtr store = store_of<T>(self);
  std::vector<core::Document> docs = documents_from_py(docs_list);
  // A row's float conversion may shorten the list: read at most its first length.
  const Py_ssize_t start = PyList_Size(rows_list);
  std::vector<std::vector<float>> rows;
  rows.reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(rows_list); ++i) {
    Ref row = Ref::borrow(PyList_GetItem(rows_list, i));
    rows.push_back(floats_from_py_sequence(row.get()));
  }
  auto run = [](retrieval::VectorStorePtr s, std::vector<core::Document> d,
                std::vector<std::vector<float>> e) -> asio::awaitable<std::vector<std::string>> {
    co_return co_await s->add(std::move(d), std::move(e));
  };
  std::vector<std::string> ids = block_on_shared(run(std::move(store), std::move(docs), std::move(rows)));
  Ref out = new_list();
  for (const std::string& id : ids) list_append(out.get(), str_from(id).get());
  return out;
}

template <class T>
Ref store_similarity_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("similarity_search", {"query_embedding", "k", "filter"}, 1);
  auto a = sig.bind(args, kwargs);
  std::vector<float> query = floats_from_py_sequence(a.raw(0));
  const std::uint64_t k = a.given(1) ? a.convert(1, to_u64) : 4;
  std::optional<retrieval::MetadataFilter> filter;
  if (a.given(2) && a.raw(2) != Py_None) filter = str_metadata_from_py(dict_arg(a, 2));
  retrieval::VectorStorePtr store = store_of<T>(self);
  auto run = [](retrieval::VectorStorePtr s, std::vector<float> q, std::uint64_t k,
                std::optional<retrieval::MetadataFilter> f) -> asio::awaitable<std::vector<core::Document>> {
    co_return co_await s->similarity_search(q, k, f ? &*f : nullptr);
  };
  return scored_documents_to_py(block_on_shared(run(std::move(store), std::move(query), k, std::move(filter))));
}

template <class T>
Ref store_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("delete", {"ids"}, 1);
  auto a = sig.bind(args, kwargs);
  std::vector<std::string> ids = strings_from_py_list(list_arg(a, 0));
  retrieval::VectorStorePtr store = store_of<T>(self);
  auto run = [](retrieval::VectorStorePtr s, std::vector<std::string> ids) -> asio::awaitable<void> {
    co_await s->remove(ids);
  };
  block_on_shared(run(std::move(store), std::move(ids)));
  return Ref::borrow(Py_None);
}

template <class T>
Py_ssize_t store_len(PyObject* self) {
  retrieval::VectorStorePtr store = store_of<T>(self);
  auto run = [](retrieval::VectorStorePtr s) -> asio::awaitable<std::uint64_t> { co_return co_await s->len(); };
  const std::uint64_t n = block_on_shared(run(std::move(store)));
  if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    throw_pending();
  }
  return static_cast<Py_ssize_t>(n);
}

template <class T>
std::vector<PyMethodDef> store_methods() {
  return {
      method<store_add<T>>("add", "add($self, docs, embeddings)\n--\n\n"),
      method<store_similarity_search<T>>("similarity_search",
                                         "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"),
      method<store_delete<T>>("delete", "delete($self, ids)\n--\n\n"),
  };
}

Ref memory_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MemoryVectorStore.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(MemoryVectorStoreObject{stores::make_memory_store()}, type);
}

constexpr const char* kMemoryDoc =
    "In-memory vector store. Use for tests + <10k-doc corpora. For production,\n"
    "use a dedicated vector index (HnswVectorStore in process) or a server such as Qdrant.\n"
    "\n"
    "Search is exact: cosine similarity over the common prefix of the query and each stored\n"
    "vector, after the metadata filter. Adding under a stored id replaces that document.";

// The map is read with the interpreter lock held: the mutex guards only one
// read of its size.
Ref docstore_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MemoryDocStore.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(MemoryDocStoreObject{std::make_shared<retrieval::MemoryDocStore>()}, type);
}

Py_ssize_t docstore_len(PyObject* self) {
  return static_cast<Py_ssize_t>(borrow_ref<MemoryDocStoreObject>(self)->store->size());
}

Ref docstore_repr(PyObject* self) {
  return str_from("MemoryDocStore(len=" + std::to_string(borrow_ref<MemoryDocStoreObject>(self)->store->size()) + ")");
}

constexpr const char* kDocStoreDoc =
    "In-process HashMap-backed parent doc store. Drops with the process; for\n"
    "durability across runs, use SqliteDocStore (TODO future iter).";

}  // namespace

retrieval::DocStorePtr doc_store_from_py(PyObject* obj, const char* arg) {
  if (is_instance_of(obj, class_def<MemoryDocStoreObject>())) return borrow_ref<MemoryDocStoreObject>(obj)->store;
  throw_type_error(std::string(arg) + " must be a MemoryDocStore");
}

retrieval::VectorStorePtr vector_store_from_py(PyObject* obj) {
  if (is_instance_of(obj, class_def<MemoryVectorStoreObject>())) return store_of<MemoryVectorStoreObject>(obj);
  throw_type_error("expected a vector store (MemoryVectorStore)");
}

template <>
ClassDef& class_def<MemoryVectorStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryVectorStoreObject>("MemoryVectorStore", kModule, "()", kMemoryDoc);
    c.slots = {slot_new<memory_new>(), slot_len<store_len<MemoryVectorStoreObject>>()};
    c.methods = store_methods<MemoryVectorStoreObject>();
    return c;
  }();
  return d;
}

}  // namespace qv::py

namespace qv::py {

template <>
ClassDef& class_def<MemoryDocStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryDocStoreObject>("MemoryDocStore", kModule, "()", kDocStoreDoc);
    c.slots = {slot_new<docstore_new>(), slot_len<docstore_len>(), slot_repr<docstore_repr>()};
    return c;
  }();
  return d;
}

}  // namespace qv::py
