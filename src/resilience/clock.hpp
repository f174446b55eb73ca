// The time source of the wrappers' schedules: backoff sleeps and the token
// bucket read and wait through it, so tests can run them on a fake clock.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/time.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

class Timekeeper {
 public:
  virtual ~Timekeeper() = default;
  virtual rt::Clock::time_point now() const = 0;
  // Throws qv::Error::cancelled() when the wait is cancelled.
  virtual asio::awaitable<void> sleep(rt::Clock::duration d) const = 0;
};
using TimekeeperPtr = std::shared_ptr<const Timekeeper>;

// The monotonic clock and the runtime's timers.
TimekeeperPtr system_timekeeper();

// The tracing target of every wrapper's events.
inline constexpr const char* kTraceTarget = "quorvane_resilience";

}  // namespace qv::resilience
