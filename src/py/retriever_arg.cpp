#include "py/retriever_arg.hpp"

#include <algorithm>
#include <array>

#include "py/cache.hpp"
#include "py/embeddings.hpp"
#include "py/retrieval.hpp"
#include "py/retrieval_llm.hpp"
#include "py/retrieval_remote.hpp"
#include "py/retrieval_stores.hpp"
#include "py/retrieval_retrievers.hpp"

namespace qv::py {

namespace {

// The general-purpose retrievers, in the order they are tried.
const std::array kRetrieverRows = {
    retriever_row<VectorRetrieverObject>(),    retriever_row<Bm25IndexObject>(),
    retriever_row<RerankingRetrieverObject>(), retriever_row<HybridRetrieverObject>(),
    retriever_row<EnsembleRetrieverObject>(),  retriever_row<ParentDocumentRetrieverObject>(),
    retriever_row<MultiVectorRetrieverObject>(), retriever_row<RaceRetrieverObject>(),
};

// The LLM retrievers' base list; MultiQueryRetriever (sixth) and
// HydeRetriever (seventh) join it with their classes.
const std::array kBaseRows = {
    retriever_row<VectorRetrieverObject>(),    retriever_row<Bm25IndexObject>(),
    retriever_row<RerankingRetrieverObject>(), retriever_row<HybridRetrieverObject>(),
    retriever_row<ParentDocumentRetrieverObject>(), retriever_row<MultiQueryRetrieverObject>(),
    retriever_row<HydeRetrieverObject>(),
};

// Stores join as their classes arrive; the message names all six.
const std::array kStoreRows = {
    store_row<MemoryVectorStoreObject>(),
    store_row<HnswVectorStoreObject>(),
    store_row<QdrantVectorStoreObject>(),
    store_row<PgVectorStoreObject>(),
    store_row<ChromaVectorStoreObject>(),
    store_row<WeaviateVectorStoreObject>(),
};

// The providers themselves; the wrappers are refused.
const std::array kEmbeddingsRows = {
    embeddings_row<FunctionEmbeddingsObject>(), embeddings_row<OpenAIEmbeddingsObject>(),
    embeddings_row<CohereEmbeddingsObject>(),   embeddings_row<VoyageEmbeddingsObject>(),
    embeddings_row<GeminiEmbeddingsObject>(),   embeddings_row<BedrockEmbeddingsObject>(),
    embeddings_row<JinaEmbeddingsObject>(),     embeddings_row<CachedEmbeddingsObject>(),
};

// The reranker classes join as they arrive.
const std::array kRerankerRows = {
    reranker_row<CohereRerankerObject>(),
    reranker_row<VoyageRerankerObject>(),
    reranker_row<JinaRerankerObject>(),
    reranker_row<EnsembleRerankerObject>(),
};

}  // namespace

retrieval::RetrieverPtr retriever_from_py(PyObject* obj) {
  return from_rows_or_throw<retrieval::RetrieverPtr>(
      obj, kRetrieverRows,
      "retriever must be VectorRetriever, Bm25Index, RerankingRetriever, HybridRetriever, EnsembleRetriever, "
      "ParentDocumentRetriever, MultiVectorRetriever, or RaceRetriever");
}

std::optional<retrieval::RetrieverPtr> base_retriever_from_py(PyObject* obj, std::size_t prefix) {
  const std::size_t n = std::min(prefix, kBaseRows.size());
  return from_rows<retrieval::RetrieverPtr>(obj, std::span(kBaseRows.data(), n));
}

retrieval::VectorStorePtr retriever_store_from_py_as(PyObject* obj, const std::string& message) {
  return from_rows_or_throw<retrieval::VectorStorePtr>(obj, kStoreRows, message);
}

retrieval::VectorStorePtr retriever_store_from_py(PyObject* obj) {
  return retriever_store_from_py_as(
      obj,
      "store must be MemoryVectorStore, HnswVectorStore, QdrantVectorStore, PgVectorStore, ChromaVectorStore, or "
      "WeaviateVectorStore");
}

core::EmbeddingsPtr retriever_embeddings_from_py_as(PyObject* obj, const std::string& message) {
  return from_rows_or_throw<core::EmbeddingsPtr>(obj, kEmbeddingsRows, message);
}

core::EmbeddingsPtr retriever_embeddings_from_py(PyObject* obj) {
  return retriever_embeddings_from_py_as(
      obj,
      "embeddings must be FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, "
      "GeminiEmbeddings, BedrockEmbeddings, JinaEmbeddings, or CachedEmbeddings");
}

retrieval::RerankerPtr reranker_from_py(PyObject* obj) {
  return from_rows_or_throw<retrieval::RerankerPtr>(
      obj, kRerankerRows, "reranker must be CohereReranker, VoyageReranker, JinaReranker, or EnsembleReranker");
}

}  // namespace qv::py
