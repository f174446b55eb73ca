#include "cache/semantic.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "par/pool.hpp"

#include "trace/trace.hpp"
#include "vec/vec.hpp"

namespace qv::cache {

namespace {

float clamp_threshold(float t) {
  if (std::isnan(t)) return t;
  return std::clamp(t, 0.0f, 1.0f);
}

}  // namespace

SemanticCache::SemanticCache(core::EmbeddingsPtr embeddings, float threshold, std::uint64_t max_entries)
    : embeddings_(std::move(embeddings)), threshold_(clamp_threshold(threshold)), max_entries_(max_entries) {}

std::optional<std::size_t> SemanticCache::best(const std::vector<float>& scores) {
  // top_k keeps equal scores in order, so scoring newest first makes the
  // newest of equals win; NaN sorts last.
  std::vector<float> newest_first(scores.rbegin(), scores.rend());
  const std::vector<std::size_t> top = vec::top_k(newest_first, 1);
  if (top.empty() || std::isnan(newest_first[top[0]])) return std::nullopt;
  return scores.size() - 1 - top[0];
}

asio::awaitable<std::optional<core::ChatResponse>> SemanticCache::lookup(std::string query) const {
  std::vector<std::shared_ptr<const Entry>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.reserve(entries_.size());
    // Oldest first: the ring starts at head_ once it has wrapped.
    snapshot.insert(snapshot.end(), entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end());
    snapshot.insert(snapshot.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
  }
  if (snapshot.empty()) co_return std::nullopt;
  const core::Vector q = co_await embeddings_->embed_query(std::move(query));
  const float q_norm = vec::norm(q);
  std::vector<float> scores(snapshot.size());
  auto score = [&](std::size_t i) { scores[i] = vec::prefix_cosine(q, q_norm, snapshot[i]->embedding); };
  constexpr std::size_t kSerial = 512;
  if (snapshot.size() < kSerial) {
    for (std::size_t i = 0; i < snapshot.size(); ++i) score(i);
  } else {
    par::for_each_index(snapshot.size(), 256, score);
  }
  const std::optional<std::size_t> at = best(scores);
  if (!at || !(scores[*at] >= threshold_)) co_return std::nullopt;
  if (trace::enabled(trace::Level::Debug, kSemanticTarget))
    trace::event(trace::Level::Debug, kSemanticTarget, "semantic cache hit",
                 {{"sim", static_cast<double>(scores[*at])}, {"threshold", static_cast<double>(threshold_)}});
  co_return snapshot[*at]->response;
}

asio::awaitable<void> SemanticCache::insert(std::string query, core::ChatResponse response) const {
  core::Vector v = co_await embeddings_->embed_query(std::move(query));
  auto entry = std::make_shared<const Entry>(Entry{std::move(v), std::move(response)});
  std::unique_lock lock(mu_);
  if (max_entries_ == 0) co_return;  // a store without room keeps nothing
  if (entries_.size() < max_entries_) {
    // Not yet wrapped: head_ is 0 and the vector is in age order.
    entries_.push_back(std::move(entry));
  } else {
    entries_[head_] = std::move(entry);  // the oldest goes
    head_ = (head_ + 1) % entries_.size();
  }
}

void SemanticCache::clear() const {
  std::unique_lock lock(mu_);
  entries_.clear();
  head_ = 0;
}

std::size_t SemanticCache::len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

asio::awaitable<core::ChatResponse> SemanticCachedModel::invoke(std::vector<core::Message> messages,
                                                                const core::ChatOptions& options) const {
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const core::Message& m) { return m.role == core::Role::User; });
  if (last_user == messages.rend()) co_return co_await inner_->invoke(std::move(messages), options);
  std::string question = core::message_text(*last_user);
  std::optional<core::ChatResponse> hit = co_await cache_->lookup(question);
  if (hit) co_return std::move(*hit);
  core::ChatResponse response = co_await inner_->invoke(std::move(messages), options);
  try {
    co_await cache_->insert(std::move(question), response);
  } catch (const qv::Error& e) {
    // A lost insert costs only a later miss; the answer still goes back.
    if (trace::enabled(trace::Level::Warn, kSemanticTarget))
      trace::event(trace::Level::Warn, kSemanticTarget, "semantic cache insert failed (non-fatal)",
                   {{"error", e.display()}});
  }
  co_return response;
}

}  // namespace qv::cache
