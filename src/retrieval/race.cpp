#include "retrieval/race.hpp"

#include <string>

#include <fmt/format.h>

#include "error/error.hpp"
#include "rt/task_set.hpp"

namespace qv::retrieval {

namespace {
using Docs = std::vector<core::Document>;

boost::asio::awaitable<Docs> ask(RetrieverPtr inner, std::string query, std::uint64_t k) {
  Docs docs = co_await inner->retrieve(query, k);
  co_return docs;
}
}  // namespace

RaceRetriever::RaceRetriever(std::vector<RetrieverPtr> inners) : inners_(std::move(inners)) {
  if (inners_.empty()) throw InternalFault("RaceRetriever: need at least one inner retriever");
}

boost::asio::awaitable<Docs> RaceRetriever::retrieve(std::string_view query, std::uint64_t k) const {
  if (inners_.size() == 1) {
    Docs docs = co_await inners_.front()->retrieve(query, k);
    co_return docs;
  }
  rt::TaskSet<Docs> tasks;
  for (const RetrieverPtr& inner : inners_) tasks.spawn(ask(inner, std::string(query), k));
  std::vector<std::string> failures;
  failures.reserve(inners_.size());
  while (auto joined = co_await tasks.join_next()) {
    if (joined->ok()) {
      // Releasing the set cancels the losers.
      co_return std::move(joined->value());
    }
    if (const Error* e = joined->error()) {
      failures.push_back(e->display());
    } else {
      failures.push_back("task join: " + joined->failure()->describe());
    }
  }
  throw Error::other(fmt::format("RaceRetriever: all {} inners failed:\n  - {}", inners_.size(),
                                 fmt::join(failures, "\n  - ")));
}

}  // namespace qv::retrieval
