// The prose ReAct agent for models without native tool calling: replies are
// read as Thought / Action / Action Input / Final Answer, the named tool runs,
// and its output returns as an "Observation: " user message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/react.hpp"
#include "rt/stream.hpp"

namespace qv::agents {

struct TextReActConfig {
  core::ChatOptions options;
  std::optional<std::string> system_prompt;  // the first message of every run
  std::uint32_t max_iterations = 10;
  bool auto_format_instructions = true;  // a system message explaining the format and listing the tools
};

struct TextReActAgent {
  TextReActConfig config;
  core::ChatModelPtr model;
  ToolMap tools;
  // Where runs given a thread id keep their conversation; null for none.
  std::shared_ptr<graph::Checkpointer> threads;
};
using TextReActAgentPtr = std::shared_ptr<const TextReActAgent>;

// A later tool of a schema name replaces an earlier one.
TextReActAgent text_react_agent_new(core::ChatModelPtr model, std::vector<core::ToolPtr> tools,
                                    TextReActConfig config);

// The messages a run starts from: the system prompt, the format instructions
// and the user's input, as configured.
std::vector<core::Message> text_react_setup(const TextReActAgent& agent, std::string input);

namespace text_react {

// Every kind but Final and MaxIterations carries its model turn, from 1.
struct IterationStart {
  std::uint32_t iteration = 0;
};
struct LlmResponse {
  std::uint32_t iteration = 0;
  std::string text;
};
struct ParsedAction {
  std::uint32_t iteration = 0;
  std::optional<std::string> thought;
  std::string tool;
  Json input;
};
struct ParsedFinal {
  std::uint32_t iteration = 0;
  std::optional<std::string> thought;
  std::string answer;
};
struct ParseError {
  std::uint32_t iteration = 0;
  std::string error;
  std::string raw_response;
};
struct ToolStart {
  std::uint32_t iteration = 0;
  std::string tool;
  Json input;
};
struct ToolResult {
  std::uint32_t iteration = 0;
  std::string tool;
  std::string observation;
  bool is_error = false;
  std::uint64_t duration_ms = 0;
};
struct Final {
  std::string answer;
  std::uint32_t iterations = 0;
};
struct MaxIterations {
  std::uint32_t iterations = 0;
};
struct ToolNotFound {
  std::uint32_t iteration = 0;
  std::string tool;
  std::vector<std::string> available;  // the map's names, in its order
};

}  // namespace text_react

using TextReactEvent =
    std::variant<text_react::IterationStart, text_react::LlmResponse, text_react::ParsedAction,
                 text_react::ParsedFinal, text_react::ParseError, text_react::ToolStart, text_react::ToolResult,
                 text_react::Final, text_react::MaxIterations, text_react::ToolNotFound>;

// "iteration_start", "llm_response", "parsed_action", "parsed_final",
// "parse_error", "tool_start", "tool_result", "final", "max_iterations",
// "tool_not_found".
std::string_view text_react_event_type(const TextReactEvent& event) noexcept;

// A run over `input`. Nothing happens until the first poll. A failed model
// call is thrown from next() as the model's own qv::Error, the last item.
rt::StreamPtr<TextReactEvent> text_react_agent_stream(TextReActAgentPtr agent, std::string input);

// A run of thread `thread_id` in agent->threads over `conversation` (the
// thread's messages, without the system messages, ending in the user's
// input or in an observation), `turns_done` of its turns already taken.
// Every turn is saved into the thread before its last event, as still
// running or, the last one, as ended; a failed save ends the stream with
// its GraphError.
rt::StreamPtr<TextReactEvent> text_react_thread_stream(TextReActAgentPtr agent, std::vector<core::Message> conversation,
                                                       std::uint32_t turns_done, std::string thread_id);

}  // namespace qv::agents
