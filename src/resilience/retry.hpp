// Retrying transient failures with exponential, optionally jittered backoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "resilience/clock.hpp"
#include "resilience/transient.hpp"
#include "trace/trace.hpp"

namespace qv::resilience {

using Duration = std::chrono::nanoseconds;

struct RetrySettings {
  Duration min_delay = std::chrono::milliseconds(200);
  Duration max_delay = std::chrono::milliseconds(30000);
  std::uint64_t max_times = 5;  // retries after the first attempt
  float factor = 2.0f;
  bool jitter = true;
};

// One call's schedule of sleeps. `uniform` draws from [0, 1).
class Backoff {
 public:
  explicit Backoff(const RetrySettings& settings, double (*uniform)() noexcept = nullptr);
  // The next sleep, or nullopt once the retries are used up.
  std::optional<Duration> next();

 private:
  const RetrySettings& s_;
  double (*uniform_)() noexcept;
  std::uint64_t attempts_ = 0;
  std::optional<Duration> current_;
};

// The events a retry loop emits; a null message emits nothing.
struct RetryEvents {
  const char* transient = nullptr;  // DEBUG, for every transient failure
  const char* terminal = nullptr;   // WARN
};

// Calls `attempt()` (a fresh awaitable each time) until it succeeds, fails
// terminally or the schedule runs out; the last error is rethrown as is.
template <class Attempt>
auto retry_loop(RetrySettings settings, const Timekeeper& clock, RetryEvents events, Attempt attempt)
    -> decltype(attempt()) {
  Backoff backoff(settings);
  for (;;) {
    std::exception_ptr failure;
    bool transient = false;
    try {
      co_return co_await attempt();
    } catch (const qv::Error& e) {
      transient = is_transient_error(e);
      const char* message = transient ? events.transient : events.terminal;
      const auto level = transient ? trace::Level::Debug : trace::Level::Warn;
      if (message && trace::enabled(level, kTraceTarget))
        trace::event(level, kTraceTarget, message, {{"error", e.display()}});
      failure = std::current_exception();
    }
    if (!transient) std::rethrow_exception(failure);
    std::optional<Duration> pause = backoff.next();
    if (!pause) std::rethrow_exception(failure);
    co_await clock.sleep(*pause);
  }
}

class RetryingChatModel final : public core::ChatModel {
 public:
  RetryingChatModel(core::ChatModelPtr inner, RetrySettings settings, TimekeeperPtr clock = system_timekeeper())
      : inner_(std::move(inner)), settings_(settings), clock_(std::move(clock)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  // Opened once; never retried.
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    return inner_->stream(std::move(messages), options);
  }

 private:
  core::ChatModelPtr inner_;
  RetrySettings settings_;
  TimekeeperPtr clock_;
};

class RetryingEmbeddings final : public core::Embeddings {
 public:
  RetryingEmbeddings(core::EmbeddingsPtr inner, RetrySettings settings, TimekeeperPtr clock = system_timekeeper())
      : inner_(std::move(inner)), settings_(settings), clock_(std::move(clock)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  std::size_t dimensions() const noexcept override { return inner_->dimensions(); }
  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

 private:
  core::EmbeddingsPtr inner_;
  RetrySettings settings_;
  TimekeeperPtr clock_;
};

}  // namespace qv::resilience
