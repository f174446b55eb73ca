// quorvane.retrieval: the retriever classes. Each object holds its native
// retriever in `retriever` (shared with every composite built over it) and
// answers `retrieve` through retrieve_method<T>.
#pragma once

#include <memory>

#include "py/doc_text.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"
#include "retrieval/bm25.hpp"
#include "retrieval/retriever.hpp"

namespace qv::py {

struct VectorRetrieverObject {
  retrieval::RetrieverPtr retriever;
};
struct Bm25IndexObject {
  std::shared_ptr<retrieval::Bm25Index> retriever;
};
struct RerankingRetrieverObject {
  retrieval::RetrieverPtr retriever;
};
struct HybridRetrieverObject {
  retrieval::RetrieverPtr retriever;
  std::size_t children = 0;  // for the repr
  float rrf_k = 60.0f;
};
struct EnsembleRetrieverObject {
  retrieval::RetrieverPtr retriever;
  std::size_t children = 0;
  float rrf_k = 60.0f;
};
struct RaceRetrieverObject {
  retrieval::RetrieverPtr retriever;
  std::size_t children = 0;
};
struct ParentDocumentRetrieverObject {
  retrieval::RetrieverPtr retriever;
};
struct MultiVectorRetrieverObject {
  retrieval::RetrieverPtr retriever;
  std::uint64_t child_k_factor = 4;  // as stored, for the repr
};
struct TimeWeightedRetrieverObject {
  retrieval::RetrieverPtr retriever;
};
struct MaxMarginalRelevanceRetrieverObject {
  retrieval::RetrieverPtr retriever;
  std::uint64_t fetch_k = 20;
  float lambda_mult = 0.5f;
};

template <>
ClassDef& class_def<VectorRetrieverObject>();
template <>
ClassDef& class_def<Bm25IndexObject>();
template <>
ClassDef& class_def<RerankingRetrieverObject>();
template <>
ClassDef& class_def<HybridRetrieverObject>();
template <>
ClassDef& class_def<EnsembleRetrieverObject>();
template <>
ClassDef& class_def<RaceRetrieverObject>();
template <>
ClassDef& class_def<ParentDocumentRetrieverObject>();
template <>
ClassDef& class_def<MultiVectorRetrieverObject>();
template <>
ClassDef& class_def<TimeWeightedRetrieverObject>();
template <>
ClassDef& class_def<MaxMarginalRelevanceRetrieverObject>();

// The retrieve frame every retriever class shares: binds (query, k), borrows
// self, converts query then k, runs the native retrieve with the lock
// released and returns the document dicts.
Call run_retrieve(const retrieval::RetrieverPtr& retriever, std::string query, std::uint64_t k);

// `DefaultK` 0: k is required; otherwise k may be left out and is DefaultK.
template <class T, std::uint64_t DefaultK = 0>
Call retrieve_body(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("retrieve", {"query", "k"}, DefaultK == 0 ? 2 : 1);
  auto a = sig.bind(args, kwargs);
  Shared<T> me = borrow_ref<T>(self);
  std::string query = a.convert(0, to_string);
  const std::uint64_t k = a.given(1) ? a.convert(1, to_u64) : DefaultK;
  retrieval::RetrieverPtr retriever = me->retriever;
  return run_retrieve(retriever, std::move(query), k).keep(std::move(me));
}

inline constexpr const char* kRetrieveDoc =
    "retrieve($self, query, k)\n--\n\n" QV_DOC_RETRIEVE;
inline constexpr const char* kRetrieveK4Doc =
    "retrieve($self, query, k=4)\n--\n\n" QV_DOC_RETRIEVE;

template <class T>
PyMethodDef retrieve_method() {
  return waiting<retrieve_body<T>>("retrieve", kRetrieveDoc);
}

// As retrieve_method, with "k=4"; `doc` follows the signature line.
template <class T>
PyMethodDef retrieve_method_k4(const char* doc = kRetrieveK4Doc) {
  return waiting<retrieve_body<T, 4>>("retrieve", doc);
}

PyMethodDef* mmr_select_def();
PyMethodDef* long_context_reorder_def();
PyMethodDef* embedding_redundant_filter_def();

}  // namespace qv::py
