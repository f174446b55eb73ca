#include "retrieval/eval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rt/fan_out.hpp"

namespace qv::retrieval {
namespace {

std::size_t cut(std::size_t n, std::uint64_t k) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, k)); }

boost::asio::awaitable<QueryEvaluation> evaluate_query(RetrieverPtr retriever, std::string query, IdSet relevant,
                                                       std::uint64_t k) {
  auto call = retriever->retrieve(query, k);
  std::vector<core::Document> docs = co_await std::move(call);
  QueryEvaluation e;
  e.returned_ids.reserve(docs.size());
  for (const auto& d : docs) e.returned_ids.push_back(d.id.value_or(std::string()));
  e.recall = recall_at_k(e.returned_ids, relevant, k);
  e.mrr = reciprocal_rank_at_k(e.returned_ids, relevant, k);
  e.ndcg = ndcg_at_k(e.returned_ids, relevant, k);
  e.query = std::move(query);
  co_return e;
}

}  // namespace

double recall_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k) {
  if (relevant.empty()) return 1.0;
  const IdSet top(returned.begin(), returned.begin() + static_cast<std::ptrdiff_t>(cut(returned.size(), k)));
  std::size_t hits = 0;
  for (const auto& id : relevant) hits += top.count(id);
  return static_cast<double>(hits) / static_cast<double>(relevant.size());
}

double reciprocal_rank_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k) {
  if (k == 0 || relevant.empty()) return 0.0;
  const std::size_t n = cut(returned.size(), k);
  for (std::size_t p = 0; p < n; ++p)
    if (relevant.count(returned[p])) return 1.0 / static_cast<double>(p + 1);
  return 0.0;
}

double ndcg_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k) {
  if (relevant.empty() || k == 0) return 1.0;
  double dcg = 0.0;
  const std::size_t n = cut(returned.size(), k);
  for (std::size_t p = 0; p < n; ++p)
    if (relevant.count(returned[p])) dcg += 1.0 / std::log2(static_cast<double>(p) + 2.0);
  double idcg = 0.0;
  const std::size_t m = cut(relevant.size(), k);
  for (std::size_t p = 0; p < m; ++p) idcg += 1.0 / std::log2(static_cast<double>(p) + 2.0);
  return dcg / idcg;
}

boost::asio::awaitable<RetrievalReport> evaluate_retrieval(RetrieverPtr retriever, std::vector<RetrievalCase> cases,
                                                           std::uint64_t k, std::uint64_t max_concurrency) {
  if (cases.empty()) throw qv::Error::other("evaluate_retrieval: empty dataset");
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_concurrency, std::numeric_limits<std::size_t>::max()));
  auto fanned = rt::fan_out<QueryEvaluation>(cases.size(), limit, [&](std::size_t i) {
    IdSet relevant(cases[i].relevant_ids.begin(), cases[i].relevant_ids.end());
    return evaluate_query(retriever, std::move(cases[i].query), std::move(relevant), k);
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
