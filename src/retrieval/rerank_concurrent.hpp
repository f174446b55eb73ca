// Many (query, candidates) pairs through one reranker, bounded, one entry
// per pair in input order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "retrieval/concurrent.hpp"
#include "retrieval/reranker.hpp"

namespace qv::retrieval {

using RerankPair = std::pair<std::string, std::vector<core::Document>>;

// As retrieve_concurrent, with "rerank task join: {}".
boost::asio::awaitable<std::vector<DocumentsOrError>> rerank_concurrent(RerankerPtr reranker,
                                                                        std::vector<RerankPair> pairs,
                                                                        std::uint64_t top_k,
                                                                        std::uint64_t max_concurrency);

}  // namespace qv::retrieval
