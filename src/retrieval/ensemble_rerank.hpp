// A reranker fusing the orderings of several rerankers by weighted RRF.
#pragma once

#include <utility>
#include <vector>

#include "retrieval/reranker.hpp"

namespace qv::retrieval {

class EnsembleReranker final : public Reranker {
 public:
  explicit EnsembleReranker(std::vector<RerankerPtr> children);
  // InvalidInput on a length mismatch or when both lists are empty.
  static std::shared_ptr<EnsembleReranker> with_weights(std::vector<RerankerPtr> children,
                                                        std::vector<float> weights);

  float rrf_k = 60.0f;

  // Every child orders every candidate; no child is called for no candidates
  // or top_k 0.
  boost::asio::awaitable<std::vector<core::Document>> rerank(std::string_view query,
                                                             std::vector<core::Document> documents,
                                                             std::uint64_t top_k) const override;

 private:
  std::vector<std::pair<RerankerPtr, float>> children_;
};

}  // namespace qv::retrieval
