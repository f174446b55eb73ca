// A deadline on every call of the inner handle; streams are not timed.
#pragma once

#include <chrono>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "rt/time.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

// A deadline this far off is never reached: longer time-outs are cut to it
// so that adding them to the clock cannot overflow.
inline constexpr std::chrono::milliseconds kNeverReached = std::chrono::hours(24 * 365 * 100);

// Milliseconds as a deadline length, saturating at kNeverReached.
rt::Clock::duration timeout_from_ms(std::uint64_t ms) noexcept;

class TimeoutChatModel final : public core::ChatModel {
 public:
  TimeoutChatModel(core::ChatModelPtr inner, rt::Clock::duration timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override {
    return rt::with_deadline(timeout_, inner_->invoke(std::move(messages), options));
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    return inner_->stream(std::move(messages), options);
  }

 private:
  core::ChatModelPtr inner_;
  rt::Clock::duration timeout_;
};

class TimeoutEmbeddings final : public core::Embeddings {
 public:
  TimeoutEmbeddings(core::EmbeddingsPtr inner, rt::Clock::duration timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  std::size_t dimensions() const noexcept override { return inner_->dimensions(); }
  asio::awaitable<core::Vector> embed_query(std::string text) const override {
    return rt::with_deadline(timeout_, inner_->embed_query(std::move(text)));
  }
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    return rt::with_deadline(timeout_, inner_->embed_documents(std::move(texts)));
  }

 private:
  core::EmbeddingsPtr inner_;
  rt::Clock::duration timeout_;
};

}  // namespace qv::resilience
