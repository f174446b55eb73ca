// The semantic cache: answers a conversation from an earlier answer whose
// question (the last user message's text) embeds close enough to this one.
// Entries are immutable and shared, so a look-up copies handles, not vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "sync/fork_lock.hpp"

namespace qv::cache {

namespace asio = boost::asio;

inline constexpr std::string_view kSemanticTarget = "quorvane_cache::semantic";

class SemanticCache {
 public:
  struct Entry {
    std::vector<float> embedding;
    core::ChatResponse response;
  };

  // The threshold is clamped to 0..1 (NaN stays). A capacity of 0 stores nothing.
  SemanticCache(core::EmbeddingsPtr embeddings, float threshold, std::uint64_t max_entries);

  float threshold() const noexcept { return threshold_; }
  asio::awaitable<std::optional<core::ChatResponse>> lookup(std::string query) const;
  asio::awaitable<void> insert(std::string query, core::ChatResponse response) const;
  void clear() const;
  std::size_t len() const;

  // The position of the best of `scores`: the highest, the newest among
  // equals; nullopt when nothing scores as a number.
  static std::optional<std::size_t> best(const std::vector<float>& scores);

 private:
  core::EmbeddingsPtr embeddings_;
  float threshold_;
  std::uint64_t max_entries_;
  mutable sync::SharedMutex mu_;
  mutable std::vector<std::shared_ptr<const Entry>> entries_;  // oldest first
  mutable std::size_t head_ = 0;  // entries_[head_] is the oldest once full
};
using SemanticCachePtr = std::shared_ptr<SemanticCache>;

class SemanticCachedModel final : public core::ChatModel {
 public:
  SemanticCachedModel(core::ChatModelPtr inner, SemanticCachePtr cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    return inner_->stream(std::move(messages), options);
  }

 private:
  core::ChatModelPtr inner_;
  SemanticCachePtr cache_;
};

}  // namespace qv::cache
