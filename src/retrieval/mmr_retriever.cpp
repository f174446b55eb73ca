#include "retrieval/mmr_retriever.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "error/error.hpp"
#include "retrieval/transformers.hpp"

namespace qv::retrieval {

MaxMarginalRelevanceRetriever::MaxMarginalRelevanceRetriever(RetrieverPtr base, core::EmbeddingsPtr embeddings,
                                                             std::uint64_t fetch_k, float lambda_mult)
    : base_(std::move(base)),
      embeddings_(std::move(embeddings)),
      fetch_k_(std::max<std::uint64_t>(fetch_k, 1)),
      lambda_mult_(std::clamp(lambda_mult, 0.0f, 1.0f)) {}

boost::asio::awaitable<std::vector<core::Document>> MaxMarginalRelevanceRetriever::retrieve(std::string_view query,
                                                                                           std::uint64_t k) const {
  std::vector<core::Document> docs;
  if (k == 0) co_return docs;
  docs = co_await base_->retrieve(query, std::max(fetch_k_, k));
  if (docs.empty()) co_return docs;
  std::vector<std::string> texts;
  texts.reserve(docs.size() + 1);
  texts.emplace_back(query);
  for (const core::Document& d : docs) texts.push_back(d.content);
  const std::size_t asked = texts.size();
  std::vector<core::Vector> vectors = co_await embeddings_->embed_documents(std::move(texts));
  if (vectors.size() != asked)
    throw Error::other(fmt::format("MMR retriever: embedder returned {} vectors for {} texts", vectors.size(), asked));
  std::vector<float> q = std::move(vectors.front());
  vectors.erase(vectors.begin());
  co_return mmr_select(q, docs, vectors, k, lambda_mult_);
}

}  // namespace qv::retrieval
