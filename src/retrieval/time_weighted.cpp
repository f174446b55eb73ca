#include "retrieval/time_weighted.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "retrieval/rrf.hpp"

namespace qv::retrieval {

std::int64_t system_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

TimeWeightedRetriever::TimeWeightedRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store, Clock clock)
    : embeddings_(std::move(embeddings)),
      store_(std::move(store)),
      log_(std::make_shared<Log>()),
      clock_(std::move(clock)) {}

void TimeWeightedRetriever::set_decay_rate(float rate) {
  if (rate < 0.0f) rate = 0.0f;
  if (rate > 1.0f) rate = 1.0f;
  decay_rate_ = rate;
}

void TimeWeightedRetriever::set_over_fetch_factor(std::uint64_t factor) {
  over_fetch_factor_ = std::max<std::uint64_t>(factor, 1);
}

boost::asio::awaitable<std::vector<std::string>> TimeWeightedRetriever::add_documents(
    std::vector<core::Document> docs, std::vector<std::vector<float>> embeddings) const {
  std::vector<std::string> ids = co_await store_->add(std::move(docs), std::move(embeddings));
  const std::int64_t now = clock_();
  std::lock_guard lock(log_->mu);
  for (const std::string& id : ids) log_->last[id] = now;
  co_return ids;
}

boost::asio::awaitable<std::vector<core::Document>> TimeWeightedRetriever::retrieve(std::string_view query,
                                                                                   std::uint64_t k) const {
  core::Vector vector = co_await embeddings_->embed_query(std::string(query));
  const std::uint64_t fetch = std::max(saturating_mul(k, over_fetch_factor_), k);
  std::vector<core::Document> candidates = co_await store_->similarity_search(vector, fetch, nullptr);
  if (candidates.empty()) co_return candidates;
  const std::int64_t now = clock_();
  const float base = 1.0f - decay_rate_;
  for (core::Document& doc : candidates) {
    std::int64_t last = now;
    {
      std::lock_guard lock(log_->mu);
      auto it = log_->last.find(doc.id ? *doc.id : std::string());
      if (it != log_->last.end()) last = it->second;
    }
    // A difference beyond the signed range wraps like the peer's arithmetic.
    const auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(last));
    double hours = static_cast<double>(diff) / 3600000.0;
    if (hours < 0.0) hours = 0.0;
    const float recency = std::pow(base, static_cast<float>(hours));
    doc.score = recency + doc.score.value_or(0.0f);
  }
  sort_by_score(candidates);
  if (candidates.size() > k) candidates.resize(static_cast<std::size_t>(k));
  {
    std::lock_guard lock(log_->mu);
    for (const core::Document& doc : candidates)
      if (doc.id) log_->last[*doc.id] = now;
  }
  co_return candidates;
}

std::vector<std::pair<std::string, std::int64_t>> TimeWeightedRetriever::access_log() const {
  std::lock_guard lock(log_->mu);
  return {log_->last.begin(), log_->last.end()};
}

}  // namespace qv::retrieval
