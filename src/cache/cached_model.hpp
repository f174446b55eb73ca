// A chat model that answers a repeated request from a response store.
// Streams always go to the inner model and are never stored.
#pragma once

#include "cache/backend.hpp"

namespace qv::cache {

inline constexpr std::string_view kCachedModelTarget = "quorvane_cache::cached_model";

class CachedModel final : public core::ChatModel {
 public:
  CachedModel(core::ChatModelPtr inner, CachePtr cache) : inner_(std::move(inner)), cache_(std::move(cache)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  // What the store gives at once on the calling thread under `key` (made
  // from key_model()); without a hit, call invoke_keyed.
  ReadAtOnce answer_at_once(std::string_view key) const;
  // invoke() of messages whose key is `key`; `read` false skips the store's
  // read when answer_at_once found nothing stored.
  asio::awaitable<core::ChatResponse> invoke_keyed(std::string key, bool read, std::vector<core::Message> messages,
                                                   const core::ChatOptions& options) const;
  std::string_view key_model() const noexcept { return inner_->name(); }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    return inner_->stream(std::move(messages), options);
  }

 private:
  core::ChatModelPtr inner_;
  CachePtr cache_;
};

}  // namespace qv::cache
