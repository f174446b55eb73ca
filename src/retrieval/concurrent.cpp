#include "retrieval/concurrent.hpp"

#include <algorithm>
#include <limits>

#include "rt/fan_out.hpp"

namespace qv::retrieval {
namespace {

boost::asio::awaitable<std::vector<core::Document>> retrieve_one(RetrieverPtr retriever, std::string query,
                                                                 std::uint64_t k) {
  auto call = retriever->retrieve(query, k);
  co_return co_await std::move(call);
}

}  // namespace

boost::asio::awaitable<std::vector<DocumentsOrError>> retrieve_concurrent(RetrieverPtr retriever,
                                                                          std::vector<std::string> queries,
                                                                          std::uint64_t k,
                                                                          std::uint64_t max_concurrency) {
  std::vector<DocumentsOrError> out;
  if (queries.empty()) co_return out;
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_concurrency, std::numeric_limits<std::size_t>::max()));
  auto fanned = rt::fan_out<std::vector<core::Document>>(
      queries.size(), limit, [&](std::size_t i) { return retrieve_one(retriever, std::move(queries[i]), k); });
  std::vector<rt::Joined<std::vector<core::Document>>> joined = co_await std::move(fanned);
  out.reserve(joined.size());
  for (auto& j : joined) {
    if (j.ok()) out.emplace_back(std::move(j.value()));
    else if (const qv::Error* e = j.error()) out.emplace_back(*e);
    else out.emplace_back(qv::Error::other("retrieve task join: " + j.failure()->describe()));
  }
  co_return out;
}

}  // namespace qv::retrieval
