// Wake-all notifier. A waiter first takes a ticket, then waits on it; a
// ticket counts as woken by every wake-all made after it was taken, even if
// its holder had not started waiting yet, so checking a condition between
// taking the ticket and waiting loses no wake-up. A wake-all leaves nothing
// behind for tickets taken later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rt/wait.hpp"

namespace qv::rt {

namespace detail {
class NotifyState;
}

// A handle: copies share one notifier.
class Notifier {
 public:
  struct Ticket {
    std::uint64_t generation = 0;
  };

  Notifier();
  Notifier(const Notifier&) = default;
  Notifier& operator=(const Notifier&) = default;

  Ticket ticket() const;

  // Wakes every ticket taken before this call.
  void notify_all() const;

  // True when a wake-all was made after `t` was taken.
  bool is_woken(Ticket t) const;

  // Completes once a wake-all was made after `t` was taken (at once when one
  // already was). Throws qv::Error::cancelled() when the wait is cancelled.
  asio::awaitable<void> wait(Ticket t) const { return wait_on(state_, t); }

  // Takes a ticket and waits on it.
  asio::awaitable<void> notified() const { return wait_on(state_, ticket()); }

  // Number of coroutines waiting now.
  std::size_t waiter_count() const;

 private:
  static asio::awaitable<void> wait_on(std::shared_ptr<detail::NotifyState> s, Ticket t);
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace qv::rt
