// Class-typed arguments of the retrieval classes: a retriever, a vector
// store, an embeddings provider or a reranker, each accepted from a fixed list
// of the module's classes tried in order (no duck typing). A list is a table
// of rows; a class joins a list by adding its row.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/embeddings.hpp"
#include "py/frame/cls.hpp"
#include "retrieval/reranker.hpp"
#include "retrieval/retriever.hpp"
#include "retrieval/store.hpp"

namespace qv::py {

// One accepted class: its descriptor and how to clone the handle an object of
// it holds. `take` is only called on an instance of the class and returns
// nullopt when the object cannot be borrowed right now.
template <class Handle>
struct ClassRow {
  ClassDef& (*def)();
  std::optional<Handle> (*take)(PyObject*);
};

// The handle a row's object holds, through a shared borrow released at once.
// Retriever objects keep it in `retriever`, stores in `store`, embeddings
// providers in `inner`, rerankers in `reranker`.
template <class T>
std::optional<retrieval::RetrieverPtr> take_retriever(PyObject* obj) {
  auto b = try_borrow_ref<T>(obj);
  if (!b) return std::nullopt;
  return retrieval::RetrieverPtr((*b)->retriever);
}
template <class T>
std::optional<retrieval::VectorStorePtr> take_store(PyObject* obj) {
  auto b = try_borrow_ref<T>(obj);
  if (!b) return std::nullopt;
  return retrieval::VectorStorePtr((*b)->store);
}
template <class T>
std::optional<core::EmbeddingsPtr> take_embeddings(PyObject* obj) {
  auto b = try_borrow_ref<T>(obj);
  if (!b) return std::nullopt;
  return core::EmbeddingsPtr((*b)->inner);
}
template <class T>
std::optional<retrieval::RerankerPtr> take_reranker(PyObject* obj) {
  auto b = try_borrow_ref<T>(obj);
  if (!b) return std::nullopt;
  return retrieval::RerankerPtr((*b)->reranker);
}

template <class T>
constexpr ClassRow<retrieval::RetrieverPtr> retriever_row() {
  return {&class_def<T>, &take_retriever<T>};
}
template <class T>
constexpr ClassRow<retrieval::VectorStorePtr> store_row() {
  return {&class_def<T>, &take_store<T>};
}
template <class T>
constexpr ClassRow<core::EmbeddingsPtr> embeddings_row() {
  return {&class_def<T>, &take_embeddings<T>};
}
template <class T>
constexpr ClassRow<retrieval::RerankerPtr> reranker_row() {
  return {&class_def<T>, &take_reranker<T>};
}

// The first row `obj` is an instance of (subclasses count) and can be
// borrowed; nullopt when none matches.
template <class Handle>
std::optional<Handle> from_rows(PyObject* obj, std::span<const ClassRow<Handle>> rows) {
  for (const ClassRow<Handle>& row : rows) {
    if (!is_instance_of(obj, row.def())) continue;
    if (auto handle = row.take(obj)) return handle;
  }
  return std::nullopt;
}

// As from_rows, else TypeError `message`.
template <class Handle>
Handle from_rows_or_throw(PyObject* obj, std::span<const ClassRow<Handle>> rows, const std::string& message) {
  if (auto handle = from_rows(obj, rows)) return std::move(*handle);
  throw_type_error(message);
}

// VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever,
// EnsembleRetriever, ParentDocumentRetriever, MultiVectorRetriever,
// RaceRetriever; TypeError "retriever must be ..." otherwise. Needs the lock.
retrieval::RetrieverPtr retriever_from_py(PyObject* obj);

// The base list of the LLM-driven retrievers, in this order: VectorRetriever,
// Bm25Index, RerankingRetriever, HybridRetriever, ParentDocumentRetriever,
// MultiQueryRetriever, HydeRetriever. Each caller takes a prefix of it:
// MultiQueryRetriever and ContextualCompressionRetriever the first six,
// HydeRetriever and MaxMarginalRelevanceRetriever all seven. nullopt when
// the object is none of them (each caller raises its own TypeError).
inline constexpr std::size_t kFullBaseList = 7;
std::optional<retrieval::RetrieverPtr> base_retriever_from_py(PyObject* obj, std::size_t prefix);

// The six vector-store classes; TypeError "store must be ..." otherwise, or
// `message` in the _as form.
retrieval::VectorStorePtr retriever_store_from_py(PyObject* obj);
retrieval::VectorStorePtr retriever_store_from_py_as(PyObject* obj, const std::string& message);

// The embeddings classes the dense retrievers take (the wrappers are
// refused); TypeError "embeddings must be ..." otherwise, or `message`.
core::EmbeddingsPtr retriever_embeddings_from_py(PyObject* obj);
core::EmbeddingsPtr retriever_embeddings_from_py_as(PyObject* obj, const std::string& message);

// The reranker classes; TypeError "reranker must be ..." otherwise.
retrieval::RerankerPtr reranker_from_py(PyObject* obj);

}  // namespace qv::py
