#include "graph/scheduler.hpp"

#include <atomic>
#include <chrono>

namespace qv::graph {

std::string generate_thread_id() {
  // Two runs in one millisecond must not share a thread: each id takes the
  // clock's value or, when that was already handed out, the next one.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = std::max(now_unix_ms(), prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return "t" + std::to_string(next);
}

asio::awaitable<void> emit_graph_event(const std::optional<GraphEventSender>& events, GraphEvent event) {
  if (!events) co_return;
  GraphStreamItem item(std::move(event));
  co_await events->send(std::move(item));
}

std::pair<std::vector<std::string>, std::vector<PendingSend>> split_ready_tasks(
    const std::vector<TaskDispatch>& tasks) {
  std::pair<std::vector<std::string>, std::vector<PendingSend>> out;
  for (const auto& t : tasks) {
    if (t.is_forked()) {
      out.second.push_back(PendingSend{t.node, t.override_update});
    } else {
      out.first.push_back(t.node);
    }
  }
  return out;
}

asio::awaitable<std::optional<GraphEvent>> GraphEventStream::next() {
  std::optional<GraphStreamItem> item = co_await rx_.recv();
  if (!item) co_return std::nullopt;
  if (auto* event = std::get_if<GraphEvent>(&*item)) co_return std::move(*event);
  // The run's error is its last item: end the stream now rather than wait for
  // aborted node tasks to let go of their senders.
  rx_ = rt::Receiver<GraphStreamItem>();
  if (auto* aborted = std::get_if<std::exception_ptr>(&*item)) std::rethrow_exception(*aborted);
  throw std::get<GraphError>(std::move(*item));
}

}  // namespace qv::graph
