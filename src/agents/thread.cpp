#include "agents/thread.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "graph/agent_state.hpp"
#include "graph/scheduler.hpp"

// GCC 12 flags coroutine frames allocated through Asio's frame allocator
// with a false -Wmismatched-new-delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::agents {

UnfinishedThread::UnfinishedThread(const std::string& thread_id)
    : message_(fmt::format("thread `{}` has a run that did not end: finish it with resume(thread_id) first",
                           thread_id)) {}

asio::awaitable<std::optional<ThreadState>> load_thread(std::shared_ptr<graph::Checkpointer> store,
                                                        std::string thread_id) {
  auto op = store->latest(std::move(thread_id));
  std::optional<graph::Checkpoint> latest = co_await std::move(op);
  if (!latest) co_return std::nullopt;
  ThreadState out;
  out.state = graph::decode_agent_state(latest->state);
  // A run that routed to the end saved "__end__" as its next name.
  out.unfinished = !latest->pending_sends.empty() ||
                   std::any_of(latest->next_nodes.begin(), latest->next_nodes.end(),
                               [](const std::string& n) { return n != graph::END; });
  out.step = latest->step;
  co_return out;
}

asio::awaitable<std::vector<core::Message>> thread_messages(std::shared_ptr<graph::Checkpointer> store,
                                                            std::string thread_id) {
  std::string id = thread_id;
  std::optional<ThreadState> found = co_await load_thread(std::move(store), std::move(thread_id));
  if (!found) co_return std::vector<core::Message>{};
  if (found->unfinished) throw UnfinishedThread(id);
  co_return std::move(found->state.messages);
}

asio::awaitable<void> save_thread(std::shared_ptr<graph::Checkpointer> store, std::string thread_id,
                                  core::AgentState state, std::uint64_t step, std::vector<std::string> next) {
  graph::Checkpoint c;
  c.thread_id = std::move(thread_id);
  c.step = step;
  c.state = graph::encode_agent_state(state);
  c.next_nodes = std::move(next);
  c.ts_ms = graph::now_unix_ms();
  co_await store->put(std::move(c));
}

}  // namespace qv::agents

#pragma GCC diagnostic pop
