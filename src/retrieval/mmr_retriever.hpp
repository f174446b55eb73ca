// Over-fetch from a base, embed query and candidates in one call, return the
// maximal-marginal-relevance selection.
#pragma once

#include "retrieval/retriever.hpp"

namespace qv::retrieval {

class MaxMarginalRelevanceRetriever final : public Retriever {
 public:
  // fetch_k is raised to 1 and lambda clamped to [0, 1].
  MaxMarginalRelevanceRetriever(RetrieverPtr base, core::EmbeddingsPtr embeddings, std::uint64_t fetch_k,
                                float lambda_mult);

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  RetrieverPtr base_;
  core::EmbeddingsPtr embeddings_;
  std::uint64_t fetch_k_;
  float lambda_mult_;
};

}  // namespace qv::retrieval
