// The tool-calling agent: a chat model and tools run in turns, as a two-node
// graph ("model", "tools") over the agent state, until the model stops asking
// for tools or the turn limit is reached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/tool.hpp"
#include "graph/agent_state.hpp"
#include "rt/blocking.hpp"
#include "rt/task_set.hpp"

namespace qv::agents {

namespace asio = boost::asio;
using Json = nlohmann::json;
using core::AgentState;

// Tracing target of the agent's diagnostics.
inline constexpr std::string_view kReactTarget = "quorvane_agents::react";

// Graph parallelism of every agent; a run executes one node per superstep.
inline constexpr std::uint64_t kAgentParallelism = 16;
// Most tool calls of a turn that may run at once, as the semaphore allows.
inline constexpr std::uint64_t kMaxParallelTools = (std::uint64_t{1} << 61) - 1;

struct ReactAgentConfig {
  core::ChatOptions options;  // its tools list is replaced by the agent's tools
  std::optional<std::string> system_prompt;
  std::uint64_t max_parallel_tools = 16;  // 0 acts as 1
  std::uint32_t max_iterations = 10;      // model turns per run
};

// Tool name (the schema's) to tool; a later tool of a name replaces an earlier.
using ToolMap = std::unordered_map<std::string, core::ToolPtr>;

// Immutable once built; every run shares it read-only.
struct ReactAgent {
  core::ChatOptions options;  // tools list: the schemas of every given tool, duplicates kept
  std::optional<std::string> system_prompt;
  graph::AgentCompiledGraph graph;
  core::ChatModelPtr model;
  ToolMap tools;
  std::uint64_t max_parallel_tools = 16;
  std::uint32_t max_iterations = 10;
  // A tool whose successful call ends the graph run after its tools turn
  // (the supervisor's "finish"); its answer is then the last message.
  std::optional<std::string> stop_tool;
  // Where runs given a thread id keep their conversation; null for none.
  std::shared_ptr<graph::Checkpointer> threads;
};
using ReactAgentPtr = std::shared_ptr<const ReactAgent>;

// Supersteps a run may take: enough for max_iterations turns and the final
// stop (2 per tool-using turn plus 1), and never below the engine's usual 25.
std::uint64_t agent_recursion_limit(std::uint32_t max_iterations) noexcept;

// Builds the agent and its graph. Throws GraphError: a max_parallel_tools
// above kMaxParallelTools is refused as invalid input. `stop_tool` names a
// tool whose successful call ends a graph run after its tools turn.
ReactAgent react_agent_new(core::ChatModelPtr model, std::vector<core::ToolPtr> tools, ReactAgentConfig config,
                           std::optional<std::string> stop_tool = std::nullopt);

// One run on a fresh state holding the user message alone. The agent must
// outlive the awaitable. Throws the run's GraphError.
asio::awaitable<AgentState> react_agent_invoke(const ReactAgent& agent, std::string user);

// A run continuing `thread_id` in agent.threads (which must be set): the
// thread's messages, then the user message, saved into the thread after
// every superstep. Throws UnfinishedThread (agents/thread.hpp) when the
// thread's last run did not end, and the run's GraphError.
asio::awaitable<AgentState> react_agent_invoke_thread(const ReactAgent& agent, std::string user,
                                                      std::string thread_id);
// Finishes the run the thread's latest checkpoint left unfinished; a thread
// whose run ended gives its state back unchanged. Throws GraphError ("no
// checkpoint for {}" for a thread without checkpoints).
asio::awaitable<AgentState> react_agent_resume(const ReactAgent& agent, std::string thread_id);

// ---------------------------------------------------------------------------
// Turn rules shared by the graph nodes and the event streams

// The model's input: the conversation with the system prompt in front, unless
// the conversation already starts with a system message.
std::vector<core::Message> model_request(const std::vector<core::Message>& conversation,
                                         const std::optional<std::string>& system_prompt);
// The same from a conversation the caller gives up (a node's own copy of the
// state): no second copy of every message.
std::vector<core::Message> model_request(std::vector<core::Message>&& conversation,
                                         const std::optional<std::string>& system_prompt);

// Whether the reply goes to the tools: it holds tool calls or ended for them.
bool asks_for_tools(const core::ChatResponse& response) noexcept;

// What a tool call gives back: its JSON result or its error.
using ToolResult = std::variant<Json, qv::Error>;

// The text the model sees: a string unquoted, other values compact, an error
// as "error: " and its display text.
std::string tool_content(const ToolResult& result);

// Calls the named tool of `tools` with `arguments`; a name the map lacks
// gives Error::other("unknown tool `x`"). Tool errors are returned, not thrown.
asio::awaitable<ToolResult> call_tool(const ToolMap& tools, const core::ToolCall& call);

// Starts one of a turn's `count` tool calls in `set` on `here`, the
// caller's executor: starting and joining them costs no thread hand-off. A
// lone call may hold a waiting caller's thread (a Python tool runs there);
// several still run side by side: they interleave at every wait, and their
// blocking work (Python tools among it) goes to the pool.
template <class T>
void spawn_tool_call(rt::TaskSet<T>& set, const asio::any_io_executor& here, std::size_t count,
                     asio::awaitable<T> task) {
  if (count == 1) {
    set.spawn_on(here, std::move(task));
  } else {
    set.spawn_on(rt::beside_siblings(here), std::move(task));
  }
}

}  // namespace qv::agents
