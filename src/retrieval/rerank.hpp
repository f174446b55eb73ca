// Two-stage retrieval: over-fetch from a base, let a reranker pick the k.
#pragma once

#include <optional>

#include "retrieval/reranker.hpp"
#include "retrieval/retriever.hpp"

namespace qv::retrieval {

class RerankingRetriever final : public Retriever {
 public:
  // Without over_fetch_k the base is asked for max(4k, 20).
  RerankingRetriever(RetrieverPtr base, RerankerPtr reranker, std::optional<std::uint64_t> over_fetch_k);

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  RetrieverPtr base_;
  RerankerPtr reranker_;
  std::optional<std::uint64_t> over_fetch_k_;
};

}  // namespace qv::retrieval
