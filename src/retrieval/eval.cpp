#include "retrieval/eval.hpp"

#include <algorithm>
#include <cmath>

#include "error/error.hpp"

namespace qv::retrieval {

namespace {
std::size_t cut(const std::vector<std::string>& returned, std::uint64_t k) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(k, returned.size()));
}
}  // namespace

double recall_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k) {
  if (relevant.empty()) return 1.0;
  const std::size_t n = cut(returned, k);
  std::set<std::string> top(returned.begin(), returned.begin() + static_cast<std::ptrdiff_t>(n));
  std::size_t hits = 0;
  for (const std::string& id : relevant) hits += top.count(id);
  return static_cast<double>(hits) / static_cast<double>(relevant.size());
}

double reciprocal_rank_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k) {
  if (k == 0 || relevant.empty()) return 0.0;
  const std::size_t n = cut(returned, k);
  for (std::size_t p = 0; p < n; ++p)
    if (relevant.count(returned[p])) return 1.0 / static_cast<double>(p + 1);
  return 0.0;
}

double ndcg_at_k(const std::vector<std::string>& returned, const IdSet& relevant, std::uint64_t k) {
  if (relevant.empty() || k == 0) return 1.0;
  const std::size_t n = cut(returned, k);
  double dcg = 0.0;
  for (std::size_t p = 1; p <= n; ++p)
    if (relevant.count(returned[p - 1])) dcg += 1.0 / std::log2(static_cast<double>(p) + 1.0);
  const std::size_t ideal = static_cast<std::size_t>(std::min<std::uint64_t>(k, relevant.size()));
  double idcg = 0.0;
  for (std::size_t p = 1; p <= ideal; ++p) idcg += 1.0 / std::log2(static_cast<double>(p) + 1.0);
  return dcg / idcg;
}

boost::asio::awaitable<QueryEvaluation> evaluate_query(RetrieverPtr retriever, rt::Semaphore semaphore,
                                                       std::string query, IdSet relevant, std::uint64_t k) {
  std::optional<rt::Permit> permit = co_await semaphore.acquire_unless_closed();
  if (!permit) throw Error::other("sem: semaphore closed");
  std::vector<core::Document> docs = co_await retriever->retrieve(query, k);
  QueryEvaluation out;
  out.returned_ids.reserve(docs.size());
  for (const core::Document& d : docs) out.returned_ids.push_back(d.id.value_or(std::string()));
  out.recall = recall_at_k(out.returned_ids, relevant, k);
  out.mrr = reciprocal_rank_at_k(out.returned_ids, relevant, k);
  out.ndcg = ndcg_at_k(out.returned_ids, relevant, k);
  out.query = std::move(query);
  co_return out;
}

}  // namespace qv::retrieval
