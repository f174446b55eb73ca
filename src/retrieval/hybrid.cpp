#include "retrieval/hybrid.hpp"

#include <string>
#include <utility>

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

HybridRetriever::HybridRetriever(std::vector<RetrieverPtr> children, float rrf_k,
                                 std::optional<std::uint64_t> per_child_k)
    : children_(std::move(children)), rrf_k_(rrf_k), per_child_k_(per_child_k) {}

boost::asio::awaitable<Docs> HybridRetriever::retrieve(std::string_view query, std::uint64_t k) const {
  const std::uint64_t each = per_child_k_ ? *per_child_k_ : saturating_mul(k, 2);
  std::vector<boost::asio::awaitable<Docs>> calls;
  calls.reserve(children_.size());
  for (const RetrieverPtr& child : children_) calls.push_back(ask(child, std::string(query), each));
  std::vector<Docs> lists = co_await join_children<Docs>(std::move(calls));
  co_return rrf_fuse(lists, rrf_k_, k);
}

}  // namespace qv::retrieval
