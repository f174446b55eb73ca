// Retrieval evaluation: recall, reciprocal rank and nDCG at k per labelled
// query, and the bounded driver over a dataset.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "retrieval/retriever.hpp"

namespace qv::retrieval {

using IdSet = std::unordered_set<std::string>;

// 1.0 for an empty relevant set.
double recall_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k);
// 0.0 for k = 0 or an empty relevant set.
double reciprocal_rank_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k);
// Binary gains, each position counted on its own; 1.0 for k = 0 or an empty
// relevant set.
double ndcg_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k);

struct QueryEvaluation {
  std::string query;
  std::vector<std::string> returned_ids;  // every returned document; "" for no id
  double recall = 0.0;
  double mrr = 0.0;
  double ndcg = 0.0;
};

struct RetrievalCase {
  std::string query;
  std::vector<std::string> relevant_ids;
};

struct RetrievalReport {
  std::uint64_t k = 0;
  double recall_macro = 0.0;
  double mrr_macro = 0.0;
  double ndcg_macro = 0.0;
  std::vector<QueryEvaluation> per_query;  // dataset order, by position
};

// One retrieval per case, at most max(max_concurrency, 1) at once. Empty:
// Error::other("evaluate_retrieval: empty dataset"); a failed retrieval:
// Error::other("eval task: {}") (the first in dataset order).
boost::asio::awaitable<RetrievalReport> evaluate_retrieval(RetrieverPtr retriever, std::vector<RetrievalCase> cases,
                                                           std::uint64_t k, std::uint64_t max_concurrency);

}  // namespace qv::retrieval
