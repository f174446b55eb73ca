// Weighted reciprocal rank fusion of children retrievers.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "retrieval/retriever.hpp"

namespace qv::retrieval {

class EnsembleRetriever final : public Retriever {
 public:
  // Weight 1 for every child; an empty list is allowed.
  explicit EnsembleRetriever(std::vector<RetrieverPtr> children);
  // InvalidInput on a length mismatch or when both lists are empty.
  static std::shared_ptr<EnsembleRetriever> with_weights(std::vector<RetrieverPtr> children,
                                                         std::vector<float> weights);

  // Set once, right after construction.
  float rrf_k = 60.0f;
  std::optional<std::uint64_t> per_child_k;

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  std::vector<std::pair<RetrieverPtr, float>> children_;
};

}  // namespace qv::retrieval
