#include "tools-utils/tool_resilience.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/error.hpp"
#include "rt/time.hpp"

namespace qv::tools {

namespace {

std::chrono::milliseconds millis_from_double(double ms) noexcept {
  using Rep = std::chrono::milliseconds::rep;
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  // Past this the duration type itself would overflow once in nanoseconds.
  constexpr double kTop = static_cast<double>(std::numeric_limits<Rep>::max() / 1'000'000);
  if (ms >= kTop) return std::chrono::milliseconds(static_cast<Rep>(kTop));
  return std::chrono::milliseconds(static_cast<Rep>(ms));
}

}  // namespace

std::chrono::milliseconds seconds_to_millis(double seconds) noexcept { return millis_from_double(seconds * 1000.0); }

bool is_transient(const qv::Error& e) noexcept {
  switch (e.kind()) {
    case ErrorKind::Provider:
    case ErrorKind::RateLimited:
    case ErrorKind::Timeout: return true;
    default: return false;
  }
}

std::chrono::milliseconds RetryTool::next_delay(std::chrono::nanoseconds current) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(current);
  const auto next = millis_from_double(static_cast<double>(ms.count()) * multiplier_);
  return std::min(next, std::chrono::duration_cast<std::chrono::milliseconds>(max_delay_));
}

asio::awaitable<core::Json> RetryTool::call(core::Json arguments) const {
  std::chrono::nanoseconds pause = initial_delay_;
  std::optional<qv::Error> last;
  for (std::uint32_t attempt = 1; attempt <= max_attempts_; ++attempt) {
    try {
      co_return co_await inner_->call(arguments);
    } catch (const qv::Error& e) {
      if (!is_transient(e)) throw;
      last = e;
    }
    if (attempt == max_attempts_) break;
    co_await rt::sleep(pause);
    pause = next_delay(pause);
  }
  if (last) throw *last;
  throw qv::Error::other("RetryTool: no attempts ran");
}

asio::awaitable<core::Json> TimeoutTool::call(core::Json arguments) const {
  co_return co_await rt::with_deadline(timeout_, inner_->call(std::move(arguments)));
}

}  // namespace qv::tools
