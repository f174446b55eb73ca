#include "py/retrieval_remote.hpp"

#include <cstring>

#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/providers.hpp"
#include "py/retrieval_store_methods.hpp"
#include "py/runtime.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;
constexpr const char* kModule = "quorvane.retrieval";
constexpr std::uint64_t kDefaultTimeoutS = 30;

std::chrono::milliseconds store_timeout(const Signature::Args& a, std::size_t i) {
  return timeout_of(a.given(i) ? a.convert(i, to_u64) : kDefaultTimeoutS);
}

// ---- QdrantVectorStore ---------------------------------------------------------------------------------------

Ref qdrant_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("QdrantVectorStore.__new__",
                             {"url", "collection", "api_key", "vector_name", "timeout_s"}, 2);
  auto a = sig.bind(args, kwargs);
  stores::QdrantConfig config;
  config.url = a.convert(0, to_string);
  config.collection = a.convert(1, to_string);
  config.api_key = a.convert_secret_opt(2, to_string);
  config.vector_name = a.convert_opt(3, to_string);
  config.timeout = store_timeout(a, 4);
  return init_class_object(QdrantVectorStoreObject{stores::QdrantStore::create(std::move(config))}, type);
}

Call qdrant_ensure_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ensure_collection", {"dim", "distance"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t dim = a.convert(0, to_u64);
  std::string distance = a.given(1) ? a.convert(1, to_string) : std::string("Cosine");
  std::shared_ptr<stores::QdrantStore> store = borrow_ref<QdrantVectorStoreObject>(self)->store;
  auto run = [](std::shared_ptr<stores::QdrantStore> s, std::uint64_t d, std::string dist) -> asio::awaitable<void> {
    co_await s->ensure_collection(d, std::move(dist));
  };
  return Call::wait_none(run(std::move(store), dim, std::move(distance)));
}

constexpr const char* kQdrantDoc =
    "Qdrant remote VectorStore (REST API). The collection must already exist, or\n"
    "call `ensure_collection()` once after construction.\n"
    "\n"
    "A document id that is a UUID (any of its four text forms) names its point; any\n"
    "other id is mapped to a UUIDv5 in the collection's namespace, so adding it again\n"
    "replaces the point and delete() takes the same id. add() returns the point ids.";

// ---- ChromaVectorStore ---------------------------------------------------------------------------------------

Ref chroma_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ChromaVectorStore.__new__", {"url", "collection", "tenant", "database", "timeout_s"}, 2);
  auto a = sig.bind(args, kwargs);
  stores::ChromaConfig config;
  config.url = a.convert(0, to_string);
  config.collection = a.convert(1, to_string);
  if (a.given(2)) config.tenant = a.convert(2, to_string);
  if (a.given(3)) config.database = a.convert(3, to_string);
  config.timeout = store_timeout(a, 4);
  return init_class_object(ChromaVectorStoreObject{stores::ChromaStore::create(std::move(config))}, type);
}

constexpr const char* kChromaDoc =
    "ChromaDB remote VectorStore (HTTP v1 API). Lazy collection creation on\n"
    "first add/search/delete. Tenant + database default to chroma's startup\n"
    "defaults; override for multi-tenant isolation.\n"
    "\n"
    "add() upserts: a stored id is replaced. The \"score\" of a search hit is Chroma's\n"
    "distance, so lower is closer.";

// ---- WeaviateVectorStore -------------------------------------------------------------------------------------

// Booleans and integers within 64 signed bits stay typed; anything else is
// its str() text, as for the other stores.
retrieval::MetadataFilter weaviate_filter_from_py(PyObject* dict) {
  retrieval::MetadataFilter out;
  Ref hold = Ref::borrow(dict);
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t remaining = size, pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (;;) {
    if (PyDict_Size(dict) != size) throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    if (--remaining < 0) throw_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    std::string ktext = str_text(key);
    const std::string tname = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    if (PyBool_Check(value) || tname == "bool_" || (tname == "bool" && !PyLong_Check(value))) {
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) throw_pending();
      out.insert_or_assign(std::move(ktext), nlohmann::json(truth == 1));
      continue;
    }
    if (PyIndex_Check(value)) {
      if (PyObject* index = PyNumber_Index(value)) {
        Ref idx = Ref::steal(index);
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
          out.insert_or_assign(std::move(ktext), nlohmann::json(static_cast<std::int64_t>(n)));
          continue;
        }
      }
      PyErr_Clear();  // not an index after all: its text is used
    }
    Ref text = Ref::checked(PyObject_Str(value));
    out.insert_or_assign(std::move(ktext), nlohmann::json(str_text(text.get())));
  }
  return out;
}

Ref weaviate_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("WeaviateVectorStore.__new__", {"url", "class", "api_key", "timeout_s"}, 2);
  auto a = sig.bind(args, kwargs);
  stores::WeaviateConfig config;
  config.url = a.convert(0, to_string);
  std::string class_name = a.convert(1, to_string);
  config.api_key = a.convert_secret_opt(2, to_string);
  config.timeout = store_timeout(a, 3);
  // The name is spliced into GraphQL texts and paths.
  auto normalized = stores::weaviate_class_name(class_name);
  if (!normalized)
    throw_value_error("class must be a GraphQL name: a letter or '_' followed by letters, digits or '_'");
  config.class_name = std::move(*normalized);
  return init_class_object(WeaviateVectorStoreObject{stores::WeaviateStore::create(std::move(config))}, type);
}

Call weaviate_ensure_class(PyObject* self) {
  std::shared_ptr<stores::WeaviateStore> store = borrow_ref<WeaviateVectorStoreObject>(self)->store;
  auto run = [](std::shared_ptr<stores::WeaviateStore> s) -> asio::awaitable<void> { co_await s->ensure_class(); };
  return Call::wait_none(run(std::move(store)));
}

constexpr const char* kWeaviateDoc =
    "Weaviate VectorStore (REST + GraphQL v1 API). Class auto-creation via\n"
    "`ensure_class()`. Caller-supplied document ids are mapped to deterministic\n"
    "UUIDv5 (namespaced per class) so repeat upserts overwrite same object.\n"
    "\n"
    "```python\n"
    "store = WeaviateVectorStore(\"http://localhost:8080\", \"Article\", api_key=None)\n"
    "store.ensure_class()\n"
    "store.add([{\"content\": \"hello\", \"id\": \"a1\", \"metadata\": {\"lang\": \"en\"}}], [[0.1, 0.2]])\n"
    "hits = store.similarity_search([0.1, 0.2], k=4, filter={\"lang\": \"en\"})\n"
    "```\n"
    "\n"
    "The class must be a GraphQL name; a lower-case first letter is upper-cased, as\n"
    "the server stores it. delete() takes the object UUIDs add() returned as well as\n"
    "the documents' own ids.";

}  // namespace

template <>
ClassDef& class_def<QdrantVectorStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<QdrantVectorStoreObject>(
        "QdrantVectorStore", kModule, "(url, collection, api_key=None, vector_name=None, timeout_s=30)", kQdrantDoc);
    c.slots = {slot_new<qdrant_new>()};
    c.methods = store_methods<QdrantVectorStoreObject>();
    c.methods.push_back(waiting<qdrant_ensure_collection>(
        "ensure_collection",
        "ensure_collection($self, dim, distance=\"Cosine\")\n--\n\nIdempotently create the Qdrant collection."));
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ChromaVectorStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ChromaVectorStoreObject>(
        "ChromaVectorStore", kModule,
        "(url, collection, tenant=\"default_tenant\", database=\"default_database\", timeout_s=30)", kChromaDoc);
    c.slots = {slot_new<chroma_new>()};
    c.methods = store_methods<ChromaVectorStoreObject>();
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<WeaviateVectorStoreObject>() {
  static ClassDef d = [] {
    ClassDef c =
        make_class<WeaviateVectorStoreObject>("WeaviateVectorStore", kModule, "(url, class, api_key=None, timeout_s=30)",
                                              kWeaviateDoc);
    c.slots = {slot_new<weaviate_new>()};
    c.methods = store_methods<WeaviateVectorStoreObject, &weaviate_filter_from_py>();
    c.methods.push_back(waiting_noargs<weaviate_ensure_class>(
        "ensure_class",
        "ensure_class($self)\n--\n\nIdempotently create the class with `vectorizer: none` (we always\n"
        "supply embeddings client-side)."));
    return c;
  }();
  return d;
}

}  // namespace qv::py
