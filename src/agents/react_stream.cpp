#include "agents/react_stream.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agents/thread.hpp"
#include "graph/error.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace qv::agents {

namespace {

using core::Message;
using graph::GraphError;

struct RunState {
  core::ChatOptions options;
  std::vector<Message> conversation;
  std::optional<std::string> system_prompt;
  core::ChatModelPtr model;
  std::shared_ptr<const ToolMap> tools;
  std::uint64_t max_parallel_tools = 16;
  std::uint32_t max_iterations = 0;
  bool tokens = false;
};

struct ToolCallOutcome {
  core::ToolCall call;
  ToolResult result;
  std::chrono::nanoseconds elapsed{};
};

asio::awaitable<ToolCallOutcome> timed_tool_task(std::shared_ptr<const ToolMap> tools, core::ToolCall call,
                                                 rt::Semaphore semaphore) {
  rt::Permit permit = co_await semaphore.acquire();
  const auto started = std::chrono::steady_clock::now();
  ToolResult result = co_await call_tool(*tools, call);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  permit.release();
  ToolCallOutcome outcome{std::move(call), std::move(result), elapsed};
  co_return outcome;
}

asio::awaitable<core::ChatResponse> invoked_reply(const RunState& st, std::vector<Message> request) {
  std::optional<core::ChatResponse> reply;
  std::optional<qv::Error> failure;
  try {
    reply = co_await st.model->invoke(std::move(request), st.options);
  } catch (const qv::Error& e) {
    failure = e;
  }
  if (failure) throw GraphError::other("model error: " + failure->display());
  co_return std::move(*reply);
}

// Reads the model's stream up to its Done event, which carries the reply
// whole; tool-call pieces are dropped and nothing after Done is read.
asio::awaitable<core::ChatResponse> streamed_reply(const RunState& st, std::vector<Message> request,
                                                   const rt::Yield<AgentEvent>& yield) {
  core::ChatStreamPtr stream;
  std::optional<qv::Error> failure;
  try {
    stream = co_await st.model->stream(std::move(request), st.options);
  } catch (const qv::Error& e) {
    failure = e;
  }
  if (failure) throw GraphError::other("model stream: " + failure->display());
  for (;;) {
    std::optional<core::ChatStreamEvent> event;
    try {
      event = co_await stream->next();
    } catch (const qv::Error& e) {
      failure = e;
    }
    if (failure) throw GraphError::other("stream chunk: " + failure->display());
    if (!event) throw GraphError::other("model stream ended without Done event");
    if (auto* done = std::get_if<core::ChatStreamEvent::Done>(&event->value)) co_return std::move(done->response);
    if (auto* delta = std::get_if<core::ChatStreamEvent::Delta>(&event->value); delta && !delta->text.empty()) {
      AgentEvent event_out = TokenDelta{std::move(delta->text)};
      co_await yield(std::move(event_out));
    }
  }
}

// Events are built in statements of their own: g++ 12 destroys an aggregate
// temporary in a co_await expression twice.
asio::awaitable<void> run_turns(RunState st, rt::Yield<AgentEvent> yield) {
  // One semaphore for the whole run, shared by all its turns.
  rt::Semaphore semaphore(static_cast<std::size_t>(std::max<std::uint64_t>(st.max_parallel_tools, 1)));
  std::uint32_t turn = 0;
  for (;;) {
    if (turn >= st.max_iterations) {
      AgentEvent last = MaxIterationsReached{turn, st.conversation};
      co_await yield(std::move(last));
      co_return;
    }
    ++turn;
    {
      AgentEvent start = IterationStart{turn};
      co_await yield(std::move(start));
    }
    std::vector<Message> request = model_request(st.conversation, st.system_prompt);
    core::ChatResponse reply;
    if (st.tokens) {
      reply = co_await streamed_reply(st, std::move(request), yield);
    } else {
      reply = co_await invoked_reply(st, std::move(request));
    }
    st.conversation.push_back(reply.message);
    {
      AgentEvent reported = LlmMessage{reply.message};
      co_await yield(std::move(reported));
    }
    if (!asks_for_tools(reply)) {
      AgentEvent last = Final{turn, st.conversation};
      co_await yield(std::move(last));
      co_return;
    }
    std::vector<core::ToolCall> calls = std::move(reply.message.tool_calls);
    for (const auto& call : calls) {
      AgentEvent start = ToolCallStart{call.id, call.name, call.arguments};
      co_await yield(std::move(start));
    }
    if (calls.empty()) continue;

    rt::TaskSet<ToolCallOutcome> set;
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    for (auto& call : calls)
      spawn_tool_call(set, here, calls.size(), timed_tool_task(st.tools, std::move(call), semaphore));
    while (auto joined = co_await set.join_next()) {
      if (!joined->ok()) {
        // Leaving drops the set, which aborts the turn's other calls.
        const std::string text = joined->failure() ? joined->failure()->describe() : joined->error()->display();
        throw GraphError::other("tool join: " + text);
      }
      ToolCallOutcome& outcome = joined->value();
      std::string content = tool_content(outcome.result);
      const bool is_error = outcome.result.index() == 1;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.elapsed).count();
      st.conversation.push_back(core::tool_result_message(outcome.call.id, content));
      AgentEvent result = ToolCallResult{std::move(outcome.call.id), std::move(outcome.call.name),
                                         std::move(content), is_error,
                                         static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))};
      co_await yield(std::move(result));
    }
  }
}

rt::StreamPtr<AgentEvent> start(const ReactAgent& agent, std::vector<Message> messages, bool tokens) {
  RunState st{agent.options,
              std::move(messages),
              agent.system_prompt,
              agent.model,
              std::make_shared<const ToolMap>(agent.tools),
              agent.max_parallel_tools,
              agent.max_iterations,
              tokens};
  return rt::generate<AgentEvent>(
      [st = std::move(st)](rt::Yield<AgentEvent> yield) mutable { return run_turns(std::move(st), yield); });
}

}  // namespace

std::string_view agent_event_type(const AgentEvent& event) noexcept {
  static constexpr std::string_view kNames[] = {"iteration_start", "token_delta", "llm_message",
                                                "tool_call_start", "tool_call_result", "final",
                                                "max_iterations_reached"};
  return kNames[event.index()];
}

namespace {

asio::awaitable<void> save_then_forward(std::shared_ptr<rt::StreamPtr<AgentEvent>> inner,
                                        std::shared_ptr<graph::Checkpointer> store, std::string thread_id,
                                        rt::Yield<AgentEvent> yield) {
  while (std::optional<AgentEvent> event = co_await (*inner)->next()) {
    std::optional<AgentState> done;
    std::uint64_t step = 0;
    if (auto* f = std::get_if<Final>(&*event)) {
      done = AgentState{f->messages, f->iterations};
      // The supersteps a graph run of the same turns takes.
      step = 2 * std::uint64_t{f->iterations} - (f->iterations > 0 ? 1 : 0);
    } else if (auto* m = std::get_if<MaxIterationsReached>(&*event)) {
      done = AgentState{m->messages, m->iterations};
      step = 2 * std::uint64_t{m->iterations} + 1;
    }
    if (done) {
      std::vector<std::string> none;
      std::string id = thread_id;
      co_await save_thread(store, std::move(id), std::move(*done), step, std::move(none));
    }
    co_await yield(std::move(*event));
  }
}

}  // namespace

rt::StreamPtr<AgentEvent> thread_saving_stream(rt::StreamPtr<AgentEvent> inner,
                                               std::shared_ptr<graph::Checkpointer> store, std::string thread_id) {
  auto shared = std::make_shared<rt::StreamPtr<AgentEvent>>(std::move(inner));
  return rt::generate<AgentEvent>(
      [shared = std::move(shared), store = std::move(store), thread_id = std::move(thread_id)](rt::Yield<AgentEvent> y) {
        return save_then_forward(shared, store, thread_id, std::move(y));
      });
}

rt::StreamPtr<AgentEvent> react_agent_stream(const ReactAgent& agent, std::vector<Message> messages) {
  return start(agent, std::move(messages), false);
}

rt::StreamPtr<AgentEvent> react_agent_stream_tokens(const ReactAgent& agent, std::vector<Message> messages) {
  return start(agent, std::move(messages), true);
}

}  // namespace qv::agents
