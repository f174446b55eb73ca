#include "resilience/clock.hpp"

namespace qv::resilience {

namespace {

class SystemTimekeeper final : public Timekeeper {
 public:
  rt::Clock::time_point now() const override { return rt::now(); }
  asio::awaitable<void> sleep(rt::Clock::duration d) const override { return rt::sleep(d); }
};

}  // namespace

TimekeeperPtr system_timekeeper() {
  static const TimekeeperPtr clock = std::make_shared<SystemTimekeeper>();
  return clock;
}

}  // namespace qv::resilience
