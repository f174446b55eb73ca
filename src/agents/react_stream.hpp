// The agent's runs as pull streams of per-step events: the same turn rules as
// the graph run, in a loop of its own (no graph, no state, no recursion
// limit). The token variant also reports the model's text piece by piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/react.hpp"
#include "rt/stream.hpp"

namespace qv::agents {

struct IterationStart {
  std::uint32_t iteration = 0;  // from 1
};
struct TokenDelta {
  std::string text;  // never empty
};
struct LlmMessage {
  core::Message message;
};
struct ToolCallStart {
  std::string call_id;
  std::string name;
  Json arguments;
};
struct ToolCallResult {
  std::string call_id;
  std::string name;
  std::string result;  // the content given back to the model
  bool is_error = false;
  std::uint64_t duration_ms = 0;  // from holding the permit to the result
};
struct Final {
  std::uint32_t iterations = 0;
  std::vector<core::Message> messages;
};
struct MaxIterationsReached {
  std::uint32_t iterations = 0;
  std::vector<core::Message> messages;
};

using AgentEvent =
    std::variant<IterationStart, TokenDelta, LlmMessage, ToolCallStart, ToolCallResult, Final, MaxIterationsReached>;

// "iteration_start", "token_delta", "llm_message", "tool_call_start",
// "tool_call_result", "final", "max_iterations_reached".
std::string_view agent_event_type(const AgentEvent& event) noexcept;

// A run over `messages` with the agent's options, system prompt, model, tools
// and limits (copied: the stream owns everything it uses). Nothing happens
// until the first poll; polled on the shared runtime. A failed run throws its
// GraphError from next() as the last item ("model error: {}", "tool join: {}").
rt::StreamPtr<AgentEvent> react_agent_stream(const ReactAgent& agent, std::vector<core::Message> messages);

// As react_agent_stream, the model called through its stream: "token_delta"
// events while it writes; failures "model stream: {}", "stream chunk: {}" and
// "model stream ended without Done event".
rt::StreamPtr<AgentEvent> react_agent_stream_tokens(const ReactAgent& agent, std::vector<core::Message> messages);

// `inner` forwarded unchanged, its last event ("final" or
// "max_iterations_reached") only once the conversation it carries is stored
// as the thread's latest: a stream never tells of an end that was not saved.
rt::StreamPtr<AgentEvent> thread_saving_stream(rt::StreamPtr<AgentEvent> inner,
                                               std::shared_ptr<graph::Checkpointer> store, std::string thread_id);

}  // namespace qv::agents
