#include "agents/text_react.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agents/thread.hpp"
#include "core/message_text.hpp"
#include "core/react_parser.hpp"
#include "json/writer.hpp"

namespace qv::agents {

namespace {

using core::Message;
namespace tr = text_react;

// The observation the model reads back: a string unquoted, other values
// compact, a failure as "tool error: " and its display text.
std::string observation(const agents::ToolResult& result) {
  if (const auto* error = std::get_if<qv::Error>(&result)) return "tool error: " + error->display();
  const Json& value = std::get<Json>(result);
  if (value.is_string()) return value.get<std::string>();
  return json::dump_compact(value);
}

// Events are built in statements of their own: g++ 12 destroys an aggregate
// temporary in a co_await expression twice.
// Where a run keeps its turns: a thread, or nowhere.
struct Keep {
  std::string thread_id;
  std::size_t setup = 0;  // leading system messages, not kept
};

// Stores the conversation so far as the thread's latest.
asio::awaitable<void> keep_turn(const TextReActAgentPtr& agent, const std::optional<Keep>& keep,
                                const std::vector<Message>& messages, std::uint32_t turns, bool ended) {
  if (!keep) co_return;
  core::AgentState state;
  state.messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(keep->setup), messages.end());
  state.iterations = turns;
  std::vector<std::string> next;
  if (!ended) next.push_back("model");
  std::string id = keep->thread_id;
  co_await save_thread(agent->threads, std::move(id), std::move(state), turns, std::move(next));
}

asio::awaitable<void> run_loop(TextReActAgentPtr agent, std::vector<Message> messages, std::uint32_t done,
                               std::optional<Keep> keep, rt::Yield<TextReactEvent> yield) {
  const std::uint32_t limit = agent->config.max_iterations;
  if (done >= limit) co_await keep_turn(agent, keep, messages, done, true);
  for (std::uint32_t turn = done + 1; turn <= limit; ++turn) {
    {
      TextReactEvent start = tr::IterationStart{turn};
      co_await yield(std::move(start));
    }
    core::ChatResponse reply = co_await agent->model->invoke(messages, agent->config.options);
    std::string text = core::message_text(reply.message);
    {
      TextReactEvent response = tr::LlmResponse{turn, text};
      co_await yield(std::move(response));
    }
    messages.push_back(core::message_from_text(core::Role::Assistant, text));

    std::optional<core::ReActStep> step;
    std::optional<std::string> parse_failure;
    try {
      step = core::parse_react_step(text);
    } catch (const qv::Error& e) {
      parse_failure = e.display();
    }
    if (parse_failure) {
      co_await keep_turn(agent, keep, messages, turn, true);
      TextReactEvent failed = tr::ParseError{turn, std::move(*parse_failure), std::move(text)};
      co_await yield(std::move(failed));
      co_return;
    }
    if (auto* final_step = std::get_if<core::ReActFinal>(&*step)) {
      co_await keep_turn(agent, keep, messages, turn, true);
      {
        TextReactEvent parsed = tr::ParsedFinal{turn, final_step->thought, final_step->answer};
        co_await yield(std::move(parsed));
      }
      TextReactEvent last = tr::Final{std::move(final_step->answer), turn};
      co_await yield(std::move(last));
      co_return;
    }
    auto& action = std::get<core::ReActAction>(*step);
    {
      TextReactEvent parsed = tr::ParsedAction{turn, action.thought, action.tool, action.input};
      co_await yield(std::move(parsed));
    }
    auto found = agent->tools.find(action.tool);
    if (found == agent->tools.end()) {
      std::vector<std::string> available;
      available.reserve(agent->tools.size());
      for (const auto& [name, tool] : agent->tools) available.push_back(name);
      co_await keep_turn(agent, keep, messages, turn, true);
      TextReactEvent missing = tr::ToolNotFound{turn, std::move(action.tool), std::move(available)};
      co_await yield(std::move(missing));
      co_return;
    }
    {
      TextReactEvent start = tr::ToolStart{turn, action.tool, action.input};
      co_await yield(std::move(start));
    }
    const auto started = std::chrono::steady_clock::now();
    core::ToolCall call{"", action.tool, std::move(action.input)};
    agents::ToolResult result = co_await call_tool(agent->tools, call);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::string seen = observation(result);
    messages.push_back(core::message_from_text(core::Role::User, "Observation: " + seen));
    co_await keep_turn(agent, keep, messages, turn, turn == limit);
    TextReactEvent reported = tr::ToolResult{turn, std::move(action.tool), std::move(seen), result.index() == 1,
                                             static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))};
    co_await yield(std::move(reported));
  }
  TextReactEvent last = tr::MaxIterations{limit};
  co_await yield(std::move(last));
}

}  // namespace

TextReActAgent text_react_agent_new(core::ChatModelPtr model, std::vector<core::ToolPtr> tools,
                                    TextReActConfig config) {
  TextReActAgent agent{std::move(config), std::move(model), {}};
  agent.tools.reserve(tools.size());
  for (auto& tool : tools) {
    std::string name = tool->schema().name;
    agent.tools.insert_or_assign(std::move(name), std::move(tool));
  }
  return agent;
}

std::vector<Message> text_react_setup(const TextReActAgent& agent, std::string input) {
  std::vector<Message> messages;
  if (agent.config.system_prompt) messages.push_back(core::system_message(*agent.config.system_prompt));
  if (agent.config.auto_format_instructions) {
    std::vector<std::string> lines;
    lines.reserve(agent.tools.size());
    for (const auto& [name, tool] : agent.tools) {
      core::ToolSchema schema = tool->schema();
      lines.push_back(fmt::format("{}: {}", schema.name, schema.description));
    }
    messages.push_back(core::system_message(core::react_format_instructions(lines)));
  }
  messages.push_back(core::message_from_text(core::Role::User, input));
  return messages;
}

std::string_view text_react_event_type(const TextReactEvent& event) noexcept {
  static constexpr std::string_view kNames[] = {"iteration_start", "llm_response", "parsed_action", "parsed_final",
                                                "parse_error",     "tool_start",   "tool_result",   "final",
                                                "max_iterations",  "tool_not_found"};
  return kNames[event.index()];
}

rt::StreamPtr<TextReactEvent> text_react_agent_stream(TextReActAgentPtr agent, std::string input) {
  return rt::generate<TextReactEvent>([agent = std::move(agent), input = std::move(input)](
                                          rt::Yield<TextReactEvent> yield) mutable {
    std::vector<Message> messages = text_react_setup(*agent, std::move(input));
    return run_loop(std::move(agent), std::move(messages), 0, std::nullopt, yield);
  });
}

rt::StreamPtr<TextReactEvent> text_react_thread_stream(TextReActAgentPtr agent, std::vector<Message> conversation,
                                                       std::uint32_t turns_done, std::string thread_id) {
  return rt::generate<TextReactEvent>([agent = std::move(agent), conversation = std::move(conversation), turns_done,
                                       thread_id = std::move(thread_id)](rt::Yield<TextReactEvent> yield) mutable {
    std::vector<Message> messages = text_react_setup(*agent, std::string());
    messages.pop_back();  // the conversation brings its own user input
    Keep keep{std::move(thread_id), messages.size()};
    messages.insert(messages.end(), std::make_move_iterator(conversation.begin()),
                    std::make_move_iterator(conversation.end()));
    return run_loop(std::move(agent), std::move(messages), turns_done, std::move(keep), yield);
  });
}

}  // namespace qv::agents
