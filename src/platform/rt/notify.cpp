#include "rt/notify.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::rt {

namespace detail {

class NotifyState final : public WaitOwner {
 public:
  std::uint64_t generation = 0;  // wake-alls so far; guarded by mu
  std::vector<std::shared_ptr<Parked>> waiters;

  void unlink(Parked& p) override {
    auto it = std::find_if(waiters.begin(), waiters.end(), [&](auto& n) { return n.get() == &p; });
    if (it != waiters.end()) waiters.erase(it);
  }
};

}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifyState>()) {}

Notifier::Ticket Notifier::ticket() const {
  std::lock_guard lk(state_->mu);
  return Ticket{state_->generation};
}

void Notifier::notify_all() const {
  std::lock_guard lk(state_->mu);
  ++state_->generation;
  for (auto& w : state_->waiters) detail::fire(*w);
  state_->waiters.clear();
}

bool Notifier::is_woken(Ticket t) const {
  std::lock_guard lk(state_->mu);
  return state_->generation != t.generation;
}

std::size_t Notifier::waiter_count() const {
  std::lock_guard lk(state_->mu);
  return state_->waiters.size();
}

asio::awaitable<void> Notifier::wait_on(std::shared_ptr<detail::NotifyState> s, Ticket t) {
  auto node = std::make_shared<detail::Parked>();
  // Every waiter parked here holds a ticket of the current generation, so a
  // wake-all fires exactly the nodes it must.
  auto arm = [&] {
    if (s->generation != t.generation) return true;
    s->waiters.push_back(node);
    return false;
  };
  co_await detail::park(s, node, arm);
}

}  // namespace qv::rt
