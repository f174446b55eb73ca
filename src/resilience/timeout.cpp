#include "resilience/timeout.hpp"

namespace qv::resilience {

rt::Clock::duration timeout_from_ms(std::uint64_t ms) noexcept {
  if (ms >= static_cast<std::uint64_t>(kNeverReached.count())) return kNeverReached;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace qv::resilience
