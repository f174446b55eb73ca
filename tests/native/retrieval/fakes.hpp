// Scripted retrievers and rerankers for the composite tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"
#include "retrieval/reranker.hpp"
#include "retrieval/retriever.hpp"

namespace qv::test {

inline core::Document doc(std::string content, std::optional<std::string> id = std::nullopt,
                          std::optional<float> score = std::nullopt) {
  return core::Document{std::move(content), std::move(id), {}, score};
}

inline std::vector<std::string> ids_of(const std::vector<core::Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id.value_or(d.content));
  return out;
}

inline boost::asio::awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Answers after `delay_ms` with `docs`, or throws `error`; records every k.
class FakeRetriever final : public retrieval::Retriever {
 public:
  std::vector<core::Document> docs;
  std::optional<Error> error;
  bool fault = false;
  int delay_ms = 0;
  mutable std::mutex mu;
  mutable std::vector<std::uint64_t> asked;
  mutable std::atomic<int> finished{0};

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view, std::uint64_t k) const override {
    {
      std::lock_guard lock(mu);
      asked.push_back(k);
    }
    if (delay_ms > 0) co_await sleep_ms(delay_ms);
    finished += 1;
    if (fault) throw std::runtime_error("boom");
    if (error) throw *error;
    co_return docs;
  }
};

// Returns the candidates in `order` (indexes) or throws; records top_k.
class FakeReranker final : public retrieval::Reranker {
 public:
  std::vector<std::size_t> order;  // empty: as given
  std::optional<Error> error;
  mutable std::atomic<int> calls{0};
  mutable std::vector<std::uint64_t> asked;
  mutable std::vector<std::size_t> sizes;

  boost::asio::awaitable<std::vector<core::Document>> rerank(std::string_view, std::vector<core::Document> documents,
                                                             std::uint64_t top_k) const override {
    calls += 1;
    asked.push_back(top_k);
    sizes.push_back(documents.size());
    if (error) throw *error;
    std::vector<core::Document> out;
    if (order.empty()) {
      out = documents;
    } else {
      for (std::size_t i : order)
        if (i < documents.size()) out.push_back(documents[i]);
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].score = 1.0f - 0.1f * static_cast<float>(i);
    co_return out;
  }
};

}  // namespace qv::test
