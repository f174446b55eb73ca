#include "retrieval/ensemble_rerank.hpp"

#include <string>

#include <fmt/format.h>

#include "error/error.hpp"
#include "retrieval/join_children.hpp"
#include "retrieval/rrf.hpp"

namespace qv::retrieval {

namespace {
using Docs = std::vector<core::Document>;

boost::asio::awaitable<Docs> ask(RerankerPtr child, std::string query, Docs docs, std::uint64_t n) {
  Docs out = co_await child->rerank(query, std::move(docs), n);
  co_return out;
}
}  // namespace

EnsembleReranker::EnsembleReranker(std::vector<RerankerPtr> children) {
  children_.reserve(children.size());
  for (auto& c : children) children_.emplace_back(std::move(c), 1.0f);
}

std::shared_ptr<EnsembleReranker> EnsembleReranker::with_weights(std::vector<RerankerPtr> children,
                                                                 std::vector<float> weights) {
  if (children.size() != weights.size())
    throw Error::invalid_input(fmt::format("EnsembleReranker: children ({}) and weights ({}) length mismatch",
                                           children.size(), weights.size()));
  if (children.empty()) throw Error::invalid_input("EnsembleReranker: need at least one child");
  auto out = std::make_shared<EnsembleReranker>(std::move(children));
  for (std::size_t i = 0; i < weights.size(); ++i) out->children_[i].second = weights[i];
  return out;
}

boost::asio::awaitable<Docs> EnsembleReranker::rerank(std::string_view query, Docs documents,
                                                      std::uint64_t top_k) const {
  if (documents.empty() || top_k == 0) co_return Docs{};
  const std::uint64_t n = documents.size();
  std::vector<boost::asio::awaitable<Docs>> calls;
  calls.reserve(children_.size());
  for (const auto& child : children_) calls.push_back(ask(child.first, std::string(query), documents, n));
  std::vector<Docs> lists = co_await join_children<Docs>(std::move(calls));
  std::vector<std::pair<Docs, float>> weighted;
  weighted.reserve(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) weighted.emplace_back(std::move(lists[i]), children_[i].second);
  co_return weighted_rrf_fuse(weighted, rrf_k, top_k);
}

}  // namespace qv::retrieval
