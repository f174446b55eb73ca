// The per-query step of retrieval evaluation and its three ranking metrics.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "retrieval/retriever.hpp"
#include "rt/semaphore.hpp"

namespace qv::retrieval {

using IdSet = std::set<std::string>;

// 1.0 for an empty relevant set.
double recall_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k);
// 0.0 for k = 0 or an empty relevant set.
double reciprocal_rank_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k);
// 1.0 for k = 0 or an empty relevant set; a repeated relevant id gains at
// every position it holds.
double ndcg_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k);

struct QueryEvaluation {
  std::string query;
  std::vector<std::string> returned_ids;  // every returned document, "" for one without id
  double recall = 0.0;
  double mrr = 0.0;
  double ndcg = 0.0;
};

// Holds one permit of `semaphore` while it retrieves and scores.
boost::asio::awaitable<QueryEvaluation> evaluate_query(RetrieverPtr retriever, rt::Semaphore semaphore,
                                                       std::string query, IdSet relevant, std::uint64_t k);

}  // namespace qv::retrieval
