// The methods every vector-store class shares (add, similarity_search,
// delete and, for the in-process stores, __len__), as templates over the
// object type. Every store object holds its store first, as `store`.
#pragma once

#include <exception>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "py/doc_text.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"
#include "retrieval/store.hpp"

namespace qv::py::store_methods_detail {

namespace asio = boost::asio;

// How a class reads its search filter dict; most keep each value's str() text.
using FilterFromPy = retrieval::MetadataFilter (*)(PyObject* dict);

// A store's way to answer on the caller's thread (lock released) when that
// costs no wait; nullopt sends the call through the runtime. The hits are
// the stored documents, read for their dicts without a copy.
using SearchNow = std::optional<std::vector<retrieval::SharedHit>> (*)(const retrieval::VectorStore&,
                                                                       std::span<const float>, std::uint64_t,
                                                                       const retrieval::MetadataFilter*);
using LenNow = std::optional<std::uint64_t> (*)(const retrieval::VectorStore&);

inline Ref shared_hits_to_py(const std::vector<retrieval::SharedHit>& hits) {
  GcPause pause;
  DocumentListBuilder out(hits.size());
  for (const retrieval::SharedHit& hit : hits) out.add(*hit.doc, hit.score);
  return out.finish();
}

template <class T>
retrieval::VectorStorePtr store_of(PyObject* self) {
  return borrow_ref<T>(self)->store;
}

// Made at its length: growing a list of 20k by appends reallocates it
// again and again.
inline Ref id_list_to_py(const std::vector<std::string>& ids) {
  Ref out = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  for (std::size_t i = 0; i < ids.size(); ++i)
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), str_from(ids[i]).release());
  return out;
}

template <class T>
Call store_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("add", {"docs", "embeddings"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* docs_list = list_arg(a, 0);
  PyObject* rows_list = list_arg(a, 1);
  retrieval::VectorStorePtr store = store_of<T>(self);
  std::vector<core::Document> docs = documents_from_py(docs_list);
  vec::FloatRows rows = float_rows_from_py_list(rows_list);
  auto run = [](retrieval::VectorStorePtr s, std::vector<core::Document> d,
                vec::FloatRows e) -> asio::awaitable<std::vector<std::string>> {
    co_return co_await s->add_rows(std::move(d), std::move(e));
  };
  auto op = run(std::move(store), std::move(docs), std::move(rows));
  return Call::wait(std::move(op), &id_list_to_py);
}

template <class T, FilterFromPy Filter = &str_metadata_from_py, SearchNow Now = nullptr>
Call store_similarity_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("similarity_search", {"query_embedding", "k", "filter"}, 1);
  auto a = sig.bind(args, kwargs);
  std::vector<float> query = floats_from_py_sequence(a.raw(0));
  const std::uint64_t k = a.given(1) ? a.convert(1, to_u64) : 4;
  std::optional<retrieval::MetadataFilter> filter;
  if (a.given(2) && a.raw(2) != Py_None) filter = Filter(dict_arg(a, 2));
  retrieval::VectorStorePtr store = store_of<T>(self);
  if constexpr (Now != nullptr) {
    auto hits = run_released([&] { return Now(*store, query, k, filter ? &*filter : nullptr); });
    if (hits) return Call::ready(shared_hits_to_py(*hits));
  }
  auto run = [](retrieval::VectorStorePtr s, std::vector<float> q, std::uint64_t k,
                std::optional<retrieval::MetadataFilter> f) -> asio::awaitable<std::vector<core::Document>> {
    co_return co_await s->similarity_search(q, k, f ? &*f : nullptr);
  };
  auto op = run(std::move(store), std::move(query), k, std::move(filter));
  return Call::wait(std::move(op), [](std::vector<core::Document>& docs) { return scored_documents_to_py(std::move(docs)); });
}

template <class T>
Call store_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("delete", {"ids"}, 1);
  auto a = sig.bind(args, kwargs);
  // Any sequence but a str: a tuple of ids deletes like a list.
  std::vector<std::string> ids = a.convert(0, strings_from_py_sequence);
  retrieval::VectorStorePtr store = store_of<T>(self);
  auto run = [](retrieval::VectorStorePtr s, std::vector<std::string> ids) -> asio::awaitable<void> {
    co_await s->remove(ids);
  };
  return Call::wait_none(run(std::move(store), std::move(ids)));
}

template <class T, LenNow Now = nullptr>
Py_ssize_t store_len(PyObject* self) {
  retrieval::VectorStorePtr store = store_of<T>(self);
  auto run = [](retrieval::VectorStorePtr s) -> asio::awaitable<std::uint64_t> { co_return co_await s->len(); };
  std::optional<std::uint64_t> now;
  if constexpr (Now != nullptr) now = run_released([&] { return Now(*store); });
  const std::uint64_t n = now ? *now : block_on_shared(run(std::move(store)));
  if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    throw_pending();
  }
  return static_cast<Py_ssize_t>(n);
}

inline constexpr const char* kStoreAddDoc =
    "add($self, docs, embeddings)\n--\n\n"
    "Add documents with their embeddings.\n"
    "\n"
    "Args:\n" QV_DOC_DOCS_ARG
    "    embeddings: list of float lists, one per document, in the same order.\n"
    "\n"
    "Returns:\n"
    "    The stored documents' ids, in order (a document without an `id` gets one).\n"
    "\n"
    "Raises:\n"
    "    ValueError: a document dict is malformed.\n"
    "    RuntimeError: the lengths differ or the store refused the rows.";
inline constexpr const char* kStoreSearchDoc =
    "similarity_search($self, query_embedding, k=4, filter=None)\n--\n\n"
    "Find the stored documents nearest to an embedding by cosine similarity.\n"
    "\n"
    "Args:\n"
    "    query_embedding: sequence of floats.\n"
    "    k: the most hits to return.\n"
    "    filter: optional dict; only documents whose metadata holds each key with\n"
    "        that value are considered.\n"
    "\n" QV_DOC_RANKED_DOCS
    "\n"
    "Raises:\n"
    "    RuntimeError: the search failed.";
inline constexpr const char* kStoreDeleteDoc =
    "delete($self, ids)\n--\n\n"
    "Delete documents by id; ids that are not stored are ignored.\n"
    "\n"
    "Args:\n"
    "    ids: sequence of str.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: the store call failed.";

template <class T, FilterFromPy Filter = &str_metadata_from_py, SearchNow Now = nullptr>
std::vector<PyMethodDef> store_methods() {
  return {
      waiting<store_add<T>>("add", kStoreAddDoc),
      waiting<store_similarity_search<T, Filter, Now>>("similarity_search", kStoreSearchDoc),
      waiting<store_delete<T>>("delete", kStoreDeleteDoc),
  };
}

}  // namespace qv::py::store_methods_detail

namespace qv::py {
using store_methods_detail::store_methods;
using store_methods_detail::store_len;
using store_methods_detail::store_of;
}  // namespace qv::py
