// Wrappers that change only how a call of another tool runs: retried with
// exponential backoff on transient failures, or bounded by a deadline. Both
// show the inner tool's schema, so they nest in any order.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"

namespace qv::tools {

namespace asio = boost::asio;

// Provider, rate-limit and time-out failures are worth another attempt.
bool is_transient(const qv::Error& e) noexcept;

class RetryTool final : public core::Tool {
 public:
  RetryTool(core::ToolPtr inner, std::uint32_t max_attempts, std::chrono::nanoseconds initial_delay,
            std::chrono::nanoseconds max_delay, double multiplier)
      : inner_(std::move(inner)), max_attempts_(max_attempts), initial_delay_(initial_delay), max_delay_(max_delay),
        multiplier_(multiplier) {}

  core::ToolSchema schema() const override { return inner_->schema(); }
  asio::awaitable<core::Json> call(core::Json arguments) const override;

  // The pause after one of `current`: whole milliseconds times the
  // multiplier, truncated, saturated, capped at the maximum.
  std::chrono::milliseconds next_delay(std::chrono::nanoseconds current) const;

 private:
  core::ToolPtr inner_;
  std::uint32_t max_attempts_;
  std::chrono::nanoseconds initial_delay_;
  std::chrono::nanoseconds max_delay_;
  double multiplier_;
};

class TimeoutTool final : public core::Tool {
 public:
  TimeoutTool(core::ToolPtr inner, std::chrono::nanoseconds timeout) : inner_(std::move(inner)), timeout_(timeout) {}

  core::ToolSchema schema() const override { return inner_->schema(); }
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  core::ToolPtr inner_;
  std::chrono::nanoseconds timeout_;
};

// Float seconds as whole milliseconds: truncated, NaN and negatives as 0,
// saturated at the top.
std::chrono::milliseconds seconds_to_millis(double seconds) noexcept;

}  // namespace qv::tools
