// One fire, many waiters, no payload: a wait that starts after the signal
// returns at once.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rt/notify.hpp"

namespace qv::core {

struct ShutdownSignal {
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  rt::Notifier notifier;
};

ShutdownSignal shutdown_signal_new();

// Sets the flag, then wakes every waiter; idempotent.
void shutdown_signal_fire(const ShutdownSignal& s);
bool shutdown_signal_fired(const ShutdownSignal& s);

// Completes once the signal has fired. The flag is checked before and after
// taking a ticket, so a signal landing in between is never missed.
boost::asio::awaitable<void> shutdown_signal_wait(ShutdownSignal s);

}  // namespace qv::core
