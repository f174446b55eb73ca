#include "retrieval/eval_retrieval.hpp"

#include <algorithm>
#include <limits>

#include "rt/fan_out.hpp"

namespace qv::retrieval {

boost::asio::awaitable<RetrievalReport> evaluate_retrieval(RetrieverPtr retriever, std::vector<RetrievalCase> cases,
                                                           std::uint64_t k, std::uint64_t max_concurrency) {
  if (cases.empty()) throw qv::Error::other("evaluate_retrieval: empty dataset");
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_concurrency, std::numeric_limits<std::size_t>::max()));
  // The fan-out bounds the steps; the step's own semaphore then never waits.
  const rt::Semaphore uncontended(cases.size());
  auto fanned = rt::fan_out<QueryEvaluation>(cases.size(), limit, [&](std::size_t i) {
    IdSet relevant(cases[i].relevant_ids.begin(), cases[i].relevant_ids.end());
    return evaluate_query(retriever, uncontended, std::move(cases[i].query), std::move(relevant), k);
  });
  std::vector<rt::Joined<QueryEvaluation>> joined = co_await std::move(fanned);

  RetrievalReport report;
  report.k = k;
  report.per_query.reserve(joined.size());
  for (auto& j : joined) {
    if (const qv::Error* e = j.error()) throw qv::Error::other(std::string("eval task: ") + e->what());
    if (const rt::JoinError* f = j.failure()) throw qv::Error::other("eval task join: " + f->describe());
    report.per_query.push_back(std::move(j.value()));
  }
  for (const auto& q : report.per_query) {
    report.recall_macro += q.recall;
    report.mrr_macro += q.mrr;
    report.ndcg_macro += q.ndcg;
  }
  const auto n = static_cast<double>(report.per_query.size());
  report.recall_macro /= n;
  report.mrr_macro /= n;
  report.ndcg_macro /= n;
  co_return report;
}

}  // namespace qv::retrieval
