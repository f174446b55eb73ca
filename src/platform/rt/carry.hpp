// What an operation carries to all of its code (rt::carried()).
#pragma once

#include <memory>

namespace qv::rt {

// A value an operation carries to every task it starts and to every handler
// of theirs, found by synchronous code it runs (rt::carried()): what an
// awaiting caller of another runtime (an event loop) needs its callbacks to
// see. Set with rt::carrying; never changed once set.
struct Carried {
  virtual ~Carried() = default;
};

// The value the running code carries; null outside any.
const std::shared_ptr<const Carried>& carried() noexcept;

// Sets the calling thread's carried value for a scope: for a job that runs
// on another thread on the operation's behalf.
class CarriedScope {
 public:
  explicit CarriedScope(std::shared_ptr<const Carried> value) noexcept;
  ~CarriedScope();
  CarriedScope(const CarriedScope&) = delete;
  CarriedScope& operator=(const CarriedScope&) = delete;

 private:
  std::shared_ptr<const Carried> saved_;
};

}  // namespace qv::rt
