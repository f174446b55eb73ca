#include "agents/subagent.hpp"

#include <optional>

#include "core/message_text.hpp"
#include "text/unicode.hpp"

namespace qv::agents {

core::ToolSchema SubagentTool::schema() const {
  return core::ToolSchema{
      name_,
      description_ +
          "\n\nDelegate a self-contained task to a subagent that will run its own tool-calling loop and return a "
          "single answer string. The parent does NOT see the subagent's intermediate steps. Use this to keep the "
          "parent's context small or to scope sub-tasks to a constrained tool set.",
      Json{{"type", "object"},
           {"properties",
            {{"task",
              {{"type", "string"},
               {"description",
                "Self-contained task description for the subagent. State all required context \u2014 the subagent "
                "has none of the parent's prior messages."}}}}},
           {"required", Json::array({"task"})}}};
}

asio::awaitable<Json> SubagentTool::call(Json arguments) const {
  const Json* task = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("task");
    if (it != arguments.end() && it->is_string()) task = &*it;
  }
  if (!task) throw qv::Error::invalid_input("subagent: missing `task`");
  if (text::trim(task->get_ref<const std::string&>()).empty()) {
    throw qv::Error::invalid_input("subagent: `task` is empty");
  }
  ReactAgentPtr agent = agent_;
  std::optional<AgentState> state;
  std::optional<std::string> failure;
  try {
    state = co_await react_agent_invoke(*agent, task->get<std::string>());
  } catch (const graph::GraphError& e) {
    failure = e.display();
  }
  if (failure) throw qv::Error::invalid_input("subagent: inner invocation failed: " + *failure);
  std::string answer;
  for (auto m = state->messages.rbegin(); m != state->messages.rend(); ++m) {
    if (m->role == core::Role::Assistant && m->tool_calls.empty()) {
      answer = core::message_text(*m);
      break;
    }
  }
  co_return Json{{"answer", std::move(answer)},
                 {"iterations", state->iterations},
                 {"message_count", state->messages.size()}};
}

}  // namespace qv::agents
