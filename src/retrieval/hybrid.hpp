// Plain reciprocal rank fusion of two or more children.
#pragma once

#include <optional>
#include <vector>

#include "retrieval/retriever.hpp"

namespace qv::retrieval {

class HybridRetriever final : public Retriever {
 public:
  // Each child is asked for per_child_k, or 2k when unset.
  HybridRetriever(std::vector<RetrieverPtr> children, float rrf_k = 60.0f,
                  std::optional<std::uint64_t> per_child_k = std::nullopt);

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  std::vector<RetrieverPtr> children_;
  float rrf_k_;
  std::optional<std::uint64_t> per_child_k_;
};

}  // namespace qv::retrieval
