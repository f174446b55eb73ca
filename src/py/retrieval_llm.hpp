// quorvane.retrieval: the classes and functions that consult a chat model or
// a hosted reranker (HyDE, multi-query, self-query, compression, the service
// rerankers and the fusion of them), the concurrent fan-outs and the two
// evaluations.
#pragma once

#include <memory>

#include "py/frame/cls.hpp"
#include "retrieval/compression.hpp"
#include "retrieval/hyde.hpp"
#include "retrieval/multi_query.hpp"
#include "retrieval/reranker.hpp"
#include "retrieval/self_query.hpp"

namespace qv::py {

struct HydeRetrieverObject {
  std::shared_ptr<retrieval::HydeRetriever> retriever;
};
struct MultiQueryRetrieverObject {
  std::shared_ptr<retrieval::MultiQueryRetriever> retriever;
};
struct SelfQueryRetrieverObject {
  std::shared_ptr<retrieval::SelfQueryRetriever> retriever;
};
struct ContextualCompressionRetrieverObject {
  std::shared_ptr<retrieval::ContextualCompressionRetriever> retriever;
};
struct LlmExtractCompressorObject {
  retrieval::CompressorPtr compressor;
};
struct EmbeddingsFilterCompressorObject {
  retrieval::CompressorPtr compressor;
};
struct PipelineCompressorObject {
  retrieval::CompressorPtr compressor;
};
struct CohereRerankerObject {
  retrieval::RerankerPtr reranker;
};
struct JinaRerankerObject {
  retrieval::RerankerPtr reranker;
};
struct VoyageRerankerObject {
  retrieval::RerankerPtr reranker;
};
struct EnsembleRerankerObject {
  retrieval::RerankerPtr reranker;
  std::size_t children = 0;
  float rrf_k = 60.0f;
};

template <>
ClassDef& class_def<HydeRetrieverObject>();
template <>
ClassDef& class_def<MultiQueryRetrieverObject>();
template <>
ClassDef& class_def<SelfQueryRetrieverObject>();
template <>
ClassDef& class_def<ContextualCompressionRetrieverObject>();
template <>
ClassDef& class_def<LlmExtractCompressorObject>();
template <>
ClassDef& class_def<EmbeddingsFilterCompressorObject>();
template <>
ClassDef& class_def<PipelineCompressorObject>();
template <>
ClassDef& class_def<CohereRerankerObject>();
template <>
ClassDef& class_def<JinaRerankerObject>();
template <>
ClassDef& class_def<VoyageRerankerObject>();
template <>
ClassDef& class_def<EnsembleRerankerObject>();

// The compressor an LlmExtractCompressor, EmbeddingsFilterCompressor or
// PipelineCompressor holds (shared, not copied); TypeError otherwise.
retrieval::CompressorPtr compressor_from_py(PyObject* obj);

// The client a CohereReranker, VoyageReranker or JinaReranker holds, or
// null for any other object.
retrieval::RerankerPtr service_reranker_from_py(PyObject* obj);

PyMethodDef* rerank_concurrent_def();
PyMethodDef* retrieve_concurrent_def();
PyMethodDef* evaluate_retrieval_def();
PyMethodDef* evaluate_generation_def();

}  // namespace qv::py
