// The operations of a store whose state lives in this process, shared by
// the in-process stores: each runs as one job on the blocking pool against
// the state, which the job keeps alive. `State` provides add, search,
// remove and len.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "retrieval/store.hpp"
#include "rt/blocking.hpp"

namespace qv::retrieval {

template <class State>
class InProcessStore : public VectorStore {
 public:
  boost::asio::awaitable<std::vector<std::string>> add(std::vector<core::Document> docs,
                                                       std::vector<std::vector<float>> embeddings) override {
    check_add_lengths(docs.size(), embeddings.size());
    co_return co_await rt::blocking(&State::add, state_, std::move(docs), std::move(embeddings));
  }

  boost::asio::awaitable<std::vector<std::string>> add_rows(std::vector<core::Document> docs,
                                                            vec::FloatRows rows) override {
    if constexpr (requires(State& s) { s.add_rows(docs, rows); }) {
      check_add_lengths(docs.size(), rows.size());
      co_return co_await rt::blocking(&State::add_rows, state_, std::move(docs), std::move(rows));
    } else {
      co_return co_await VectorStore::add_rows(std::move(docs), std::move(rows));
    }
  }

  // The job owns copies of the borrowed arguments: a cancelled caller may
  // free them while the job still runs.
  boost::asio::awaitable<std::vector<core::Document>> similarity_search(std::span<const float> query,
                                                                        std::uint64_t k,
                                                                        const MetadataFilter* filter) override {
    std::optional<MetadataFilter> owned_filter;
    if (filter) owned_filter = *filter;
    co_return co_await rt::blocking(&State::search, state_, std::vector<float>(query.begin(), query.end()), k,
                                    std::move(owned_filter));
  }

  boost::asio::awaitable<void> remove(std::span<const std::string> ids) override {
    co_await rt::blocking(&State::remove, state_, std::vector<std::string>(ids.begin(), ids.end()));
  }

  boost::asio::awaitable<std::uint64_t> len() override { co_return co_await rt::blocking(&State::len, state_); }

 protected:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::retrieval
