#include "retrieval/rerank.hpp"

#include <algorithm>
#include <utility>

namespace qv::retrieval {

RerankingRetriever::RerankingRetriever(RetrieverPtr base, RerankerPtr reranker,
                                       std::optional<std::uint64_t> over_fetch_k)
    : base_(std::move(base)), reranker_(std::move(reranker)), over_fetch_k_(over_fetch_k) {}

boost::asio::awaitable<std::vector<core::Document>> RerankingRetriever::retrieve(std::string_view query,
                                                                                 std::uint64_t k) const {
  const std::uint64_t n = over_fetch_k_ ? *over_fetch_k_ : std::max<std::uint64_t>(saturating_mul(k, 4), 20);
  std::vector<core::Document> candidates = co_await base_->retrieve(query, n);
  if (candidates.empty()) co_return candidates;
  std::vector<core::Document> out = co_await reranker_->rerank(query, std::move(candidates), k);
  co_return out;
}

}  // namespace qv::retrieval
