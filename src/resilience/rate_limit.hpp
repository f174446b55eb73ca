// Holding calls to a steady rate with room for bursts: a token bucket in
// front of the inner handle, one token per call.
#pragma once

#include <cstdint>
#include <memory>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "resilience/clock.hpp"
#include "rt/mutex.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

// One bucket, shared by every holder of the wrapper that owns it.
class TokenBucket {
 public:
  TokenBucket(std::uint32_t requests_per_minute, std::uint32_t burst, TimekeeperPtr clock = system_timekeeper());

  // Ends when the caller may proceed. Waiters go in arrival order; an empty
  // bucket is waited out with the lock held.
  asio::awaitable<void> take() const;

 private:
  struct State {
    rt::Mutex lock;
    double tokens;
    rt::Clock::time_point last_refill;
  };
  double rate_;      // tokens per second
  double capacity_;
  TimekeeperPtr clock_;
  std::shared_ptr<State> state_;
};

class RateLimitedChatModel final : public core::ChatModel {
 public:
  RateLimitedChatModel(core::ChatModelPtr inner, TokenBucket bucket)
      : inner_(std::move(inner)), bucket_(std::move(bucket)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

 private:
  core::ChatModelPtr inner_;
  TokenBucket bucket_;
};

class RateLimitedEmbeddings final : public core::Embeddings {
 public:
  RateLimitedEmbeddings(core::EmbeddingsPtr inner, TokenBucket bucket)
      : inner_(std::move(inner)), bucket_(std::move(bucket)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  std::size_t dimensions() const noexcept override { return inner_->dimensions(); }
  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

 private:
  core::EmbeddingsPtr inner_;
  TokenBucket bucket_;
};

}  // namespace qv::resilience
