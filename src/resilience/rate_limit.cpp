#include "resilience/rate_limit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qv::resilience {

TokenBucket::TokenBucket(std::uint32_t requests_per_minute, std::uint32_t burst, TimekeeperPtr clock)
    : rate_(static_cast<double>(requests_per_minute) / 60.0),
      capacity_(static_cast<double>(burst)),
      clock_(std::move(clock)),
      state_(std::make_shared<State>(State{rt::Mutex(), capacity_, clock_->now()})) {}

asio::awaitable<void> TokenBucket::take() const {
  if (rate_ <= 0.0) co_return;
  std::shared_ptr<State> st = state_;
  rt::MutexGuard guard = co_await st->lock.lock();
  const auto now = clock_->now();
  const double elapsed = now > st->last_refill ? std::chrono::duration<double>(now - st->last_refill).count() : 0.0;
  const double filled = st->tokens + elapsed * rate_;
  st->tokens = std::isnan(filled) ? capacity_ : std::min(capacity_, filled);
  st->last_refill = now;
  if (st->tokens >= 1.0) {
    st->tokens -= 1.0;
    co_return;
  }
  // The token earned during the sleep is this caller's; nothing is left over.
  const std::chrono::duration<double> wait((1.0 - st->tokens) / rate_);
  co_await clock_->sleep(std::chrono::duration_cast<rt::Clock::duration>(wait));
  st->tokens = 0.0;
  st->last_refill = clock_->now();
}

asio::awaitable<core::ChatResponse> RateLimitedChatModel::invoke(std::vector<core::Message> messages,
                                                                 const core::ChatOptions& options) const {
  co_await bucket_.take();
  co_return co_await inner_->invoke(std::move(messages), options);
}

asio::awaitable<core::ChatStreamPtr> RateLimitedChatModel::stream(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) const {
  co_await bucket_.take();
  co_return co_await inner_->stream(std::move(messages), options);
}

asio::awaitable<core::Vector> RateLimitedEmbeddings::embed_query(std::string text) const {
  co_await bucket_.take();
  co_return co_await inner_->embed_query(std::move(text));
}

asio::awaitable<std::vector<core::Vector>> RateLimitedEmbeddings::embed_documents(std::vector<std::string> texts) const {
  co_await bucket_.take();
  co_return co_await inner_->embed_documents(std::move(texts));
}

}  // namespace qv::resilience
