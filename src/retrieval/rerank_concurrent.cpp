#include "retrieval/rerank_concurrent.hpp"

#include <algorithm>
#include <limits>

#include "rt/fan_out.hpp"

namespace qv::retrieval {
namespace {

boost::asio::awaitable<std::vector<core::Document>> rerank_one(RerankerPtr reranker, RerankPair pair,
                                                               std::uint64_t top_k) {
  auto call = reranker->rerank(pair.first, std::move(pair.second), top_k);
  co_return co_await std::move(call);
}

}  // namespace

boost::asio::awaitable<std::vector<DocumentsOrError>> rerank_concurrent(RerankerPtr reranker,
                                                                        std::vector<RerankPair> pairs,
                                                                        std::uint64_t top_k,
                                                                        std::uint64_t max_concurrency) {
  std::vector<DocumentsOrError> out;
  if (pairs.empty()) co_return out;
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_concurrency, std::numeric_limits<std::size_t>::max()));
  auto fanned = rt::fan_out<std::vector<core::Document>>(
      pairs.size(), limit, [&](std::size_t i) { return rerank_one(reranker, std::move(pairs[i]), top_k); });
  std::vector<rt::Joined<std::vector<core::Document>>> joined = co_await std::move(fanned);
  out.reserve(joined.size());
  for (auto& j : joined) {
    if (j.ok()) out.emplace_back(std::move(j.value()));
    else if (const qv::Error* e = j.error()) out.emplace_back(*e);
    else out.emplace_back(qv::Error::other("rerank task join: " + j.failure()->describe()));
  }
  co_return out;
}

}  // namespace qv::retrieval
