#include "core/shutdown.hpp"

namespace qv::core {

ShutdownSignal shutdown_signal_new() { return ShutdownSignal{}; }

void shutdown_signal_fire(const ShutdownSignal& s) {
  s.fired->exchange(true, std::memory_order_seq_cst);
  s.notifier.notify_all();
}

bool shutdown_signal_fired(const ShutdownSignal& s) { return s.fired->load(std::memory_order_seq_cst); }

boost::asio::awaitable<void> shutdown_signal_wait(ShutdownSignal s) {
  if (s.fired->load(std::memory_order_seq_cst)) co_return;
  auto ticket = s.notifier.ticket();
  if (s.fired->load(std::memory_order_seq_cst)) co_return;
  co_await s.notifier.wait(ticket);
}

}  // namespace qv::core
