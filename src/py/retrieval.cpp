#include "py/retrieval.hpp"

#include <optional>

#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/retrieval_store_methods.hpp"
#include "py/runtime.hpp"
#include "stores-memory/memory_store.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;
constexpr const char* kModule = "quorvane.retrieval";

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

template <>
ClassDef& class_def<MemoryVectorStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MemoryVectorStoreObject>("MemoryVectorStore", kModule, "()", kMemoryDoc);
    c.slots = {slot_new<memory_new>(), slot_len<store_len<MemoryVectorStoreObject>>()};
    // A search the store can answer at once runs on the caller's thread.
    c.methods = store_methods<MemoryVectorStoreObject, &str_metadata_from_py, &stores::memory_search_now>();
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
