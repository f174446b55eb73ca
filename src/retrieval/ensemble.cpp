#include "retrieval/ensemble.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "error/error.hpp"
#include "retrieval/join_children.hpp"
#include "retrieval/rrf.hpp"

namespace qv::retrieval {

namespace {
using Docs = std::vector<core::Document>;

boost::asio::awaitable<Docs> ask(RetrieverPtr child, std::string query, std::uint64_t k) {
  Docs docs = co_await child->retrieve(query, k);
  co_return docs;
}
}  // namespace

EnsembleRetriever::EnsembleRetriever(std::vector<RetrieverPtr> children) {
  children_.reserve(children.size());
  for (auto& c : children) children_.emplace_back(std::move(c), 1.0f);
}

std::shared_ptr<EnsembleRetriever> EnsembleRetriever::with_weights(std::vector<RetrieverPtr> children,
                                                                   std::vector<float> weights) {
  if (children.size() != weights.size())
    throw Error::invalid_input(fmt::format("EnsembleRetriever: children ({}) and weights ({}) length mismatch",
                                           children.size(), weights.size()));
  if (children.empty()) throw Error::invalid_input("EnsembleRetriever: need at least one child");
  auto out = std::make_shared<EnsembleRetriever>(std::move(children));
  for (std::size_t i = 0; i < weights.size(); ++i) out->children_[i].second = weights[i];
  return out;
}

boost::asio::awaitable<Docs> EnsembleRetriever::retrieve(std::string_view query, std::uint64_t k) const {
  const std::uint64_t each = std::max<std::uint64_t>(per_child_k ? *per_child_k : saturating_mul(k, 2), 1);
  std::vector<boost::asio::awaitable<Docs>> calls;
  calls.reserve(children_.size());
  for (const auto& child : children_) calls.push_back(ask(child.first, std::string(query), each));
  std::vector<Docs> lists = co_await join_children<Docs>(std::move(calls));
  std::vector<std::pair<Docs, float>> weighted;
  weighted.reserve(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) weighted.emplace_back(std::move(lists[i]), children_[i].second);
  co_return weighted_rrf_fuse(weighted, rrf_k, k);
}

}  // namespace qv::retrieval
