// The driver of retrieval evaluation: one bounded step per labelled query,
// records back in dataset order, macro averages.
#pragma once

#include <string>
#include <vector>

#include "retrieval/eval.hpp"

namespace qv::retrieval {

struct RetrievalCase {
  std::string query;
  std::vector<std::string> relevant_ids;  // repeats count once
};

struct RetrievalReport {
  std::uint64_t k = 0;
  double recall_macro = 0.0;
  double mrr_macro = 0.0;
  double ndcg_macro = 0.0;
  std::vector<QueryEvaluation> per_query;  // dataset order, by position
};

// At most max(max_concurrency, 1) steps at once. Empty:
// Error::other("evaluate_retrieval: empty dataset"); a failed retrieval:
// Error::other("eval task: {}") (the first in dataset order); a step that
// died: Error::other("eval task join: {}").
boost::asio::awaitable<RetrievalReport> evaluate_retrieval(RetrieverPtr retriever, std::vector<RetrievalCase> cases,
                                                           std::uint64_t k, std::uint64_t max_concurrency);

}  // namespace qv::retrieval
