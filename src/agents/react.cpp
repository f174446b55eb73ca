#include "agents/react.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agents/thread.hpp"
#include "graph/scheduler.hpp"
#include "json/writer.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"
#include "trace/trace.hpp"

namespace qv::agents {

namespace {

using core::Message;

// Agent runs are never resumed or inspected, so their supersteps are not
// kept: a long-lived agent's memory does not grow with its runs.
class NoCheckpoints final : public graph::Checkpointer {
 public:
  asio::awaitable<void> put(graph::Checkpoint) override { co_return; }
  asio::awaitable<std::optional<graph::Checkpoint>> latest(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::optional<graph::Checkpoint>> get(std::string, std::uint64_t) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<graph::Checkpoint>> list(std::string) override { co_return std::vector<graph::Checkpoint>{}; }
  asio::awaitable<void> clear(std::string) override { co_return; }
  bool discards_all() const noexcept override { return true; }
};

struct ModelNodeData {
  core::ChatOptions options;
  std::optional<std::string> system_prompt;
  core::ChatModelPtr model;
  std::uint32_t max_iterations;
};

struct ToolsNodeData {
  std::shared_ptr<const ToolMap> tools;
  std::uint64_t max_parallel_tools;
  std::optional<std::string> stop_tool;
};

asio::awaitable<graph::NodeOutput> model_node(std::shared_ptr<const ModelNodeData> d, AgentState state) {
  if (state.iterations >= d->max_iterations) {
    if (trace::enabled(trace::Level::Debug, kReactTarget)) {
      trace::event(trace::Level::Debug, kReactTarget, fmt::format("agent hit max_iterations={}", d->max_iterations));
    }
    co_return graph::node_output_push_goto(graph::node_output_set_update(Json::object()), std::string(graph::END));
  }
  const std::uint32_t turn = state.iterations + 1;
  std::vector<Message> request = model_request(std::move(state.messages), d->system_prompt);
  std::optional<core::ChatResponse> reply;
  std::optional<qv::Error> failure;
  try {
    reply = co_await d->model->invoke(std::move(request), d->options);
  } catch (const qv::Error& e) {
    failure = e;
  }
  if (failure) throw graph::GraphError::other("model error: " + failure->display());
  const bool to_tools = asks_for_tools(*reply);
  graph::NodeOutput out = graph::node_output_set_native(graph::AgentUpdate{{std::move(reply->message)}, turn});
  co_return graph::node_output_push_goto(std::move(out), to_tools ? std::string("tools") : std::string(graph::END));
}

struct ToolAnswer {
  Message message;
  bool failed = false;
};

asio::awaitable<ToolAnswer> graph_tool_task(std::shared_ptr<const ToolMap> tools, core::ToolCall call,
                                            rt::Semaphore semaphore) {
  rt::Permit permit = co_await semaphore.acquire();
  ToolAnswer answer;
  std::string content;
  if (!tools->contains(call.name)) {
    content = fmt::format("error: unknown tool `{}`", call.name);
    answer.failed = true;
  } else {
    ToolResult result = co_await call_tool(*tools, call);
    answer.failed = result.index() == 1;
    content = tool_content(result);
  }
  answer.message = core::tool_result_message(call.id, std::move(content));
  permit.release();
  co_return answer;
}

asio::awaitable<graph::NodeOutput> tools_node(std::shared_ptr<const ToolsNodeData> d, AgentState state) {
  if (state.messages.empty() || state.messages.back().tool_calls.empty()) {
    co_return graph::node_output_push_goto(graph::node_output_set_update(Json::object()), std::string(graph::END));
  }
  std::vector<core::ToolCall> calls = std::move(state.messages.back().tool_calls);
  rt::Semaphore semaphore(static_cast<std::size_t>(std::max<std::uint64_t>(d->max_parallel_tools, 1)));
  rt::TaskSet<ToolAnswer> set;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  for (const auto& call : calls) spawn_tool_call(set, here, calls.size(), graph_tool_task(d->tools, call, semaphore));

  std::vector<Message> answers;
  answers.reserve(calls.size());
  std::optional<Message> stop_answer;
  while (auto joined = co_await set.join_next()) {
    if (joined->ok()) {
      ToolAnswer& a = joined->value();
      if (d->stop_tool && !a.failed && !stop_answer && calls[joined->index].name == *d->stop_tool) {
        stop_answer = std::move(a.message);
      } else {
        answers.push_back(std::move(a.message));
      }
      continue;
    }
    const std::string text = joined->failure() ? joined->failure()->describe() : joined->error()->display();
    trace::event(trace::Level::Warn, kReactTarget, fmt::format("tool join failed: {}", text));
    // Every call keeps an answer: providers refuse a request with an open call.
    answers.push_back(
        core::tool_result_message(calls[joined->index].id, fmt::format("error: tool join failed: {}", text)));
  }
  if (stop_answer) answers.push_back(std::move(*stop_answer));
  graph::NodeOutput out = graph::node_output_set_native(graph::AgentUpdate{std::move(answers), std::nullopt});
  co_return graph::node_output_push_goto(std::move(out),
                                         stop_answer ? std::string(graph::END) : std::string("model"));
}

}  // namespace

std::uint64_t agent_recursion_limit(std::uint32_t max_iterations) noexcept {
  return std::max<std::uint64_t>(25, 2 * std::uint64_t{max_iterations} + 1);
}

ReactAgent react_agent_new(core::ChatModelPtr model, std::vector<core::ToolPtr> tools, ReactAgentConfig config,
                           std::optional<std::string> stop_tool) {
  if (config.max_parallel_tools > kMaxParallelTools) {
    throw graph::GraphError::core(qv::Error::invalid_input(fmt::format(
        "max_parallel_tools must be at most {}, got {}", kMaxParallelTools, config.max_parallel_tools)));
  }
  ReactAgent agent;
  for (const auto& tool : tools) agent.tools.insert_or_assign(tool->schema().name, tool);
  agent.options = std::move(config.options);
  agent.options.tools.clear();
  agent.options.tools.reserve(tools.size());
  for (const auto& tool : tools) agent.options.tools.push_back(tool->schema());
  agent.system_prompt = std::move(config.system_prompt);
  agent.model = std::move(model);
  agent.max_parallel_tools = config.max_parallel_tools;
  agent.max_iterations = config.max_iterations;
  agent.stop_tool = std::move(stop_tool);

  auto model_data = std::make_shared<const ModelNodeData>(
      ModelNodeData{agent.options, agent.system_prompt, agent.model, agent.max_iterations});
  auto tools_data = std::make_shared<ToolsNodeData>(
      ToolsNodeData{std::make_shared<const ToolMap>(agent.tools), agent.max_parallel_tools, agent.stop_tool});

  graph::AgentGraph g(graph::agent_state_reducer(), kAgentParallelism, agent_recursion_limit(agent.max_iterations));
  g.add_node("model", graph::NodeFn<AgentState>([model_data](AgentState s) { return model_node(model_data, std::move(s)); }));
  g.add_node("tools", graph::NodeFn<AgentState>([tools_data](AgentState s) { return tools_node(tools_data, std::move(s)); }));
  g.add_edge(std::string(graph::START), "model");
  agent.graph = graph::compile(std::move(g));
  agent.graph.checkpointer = std::make_shared<NoCheckpoints>();
  return agent;
}

asio::awaitable<AgentState> react_agent_invoke(const ReactAgent& agent, std::string user) {
  AgentState initial;
  initial.messages.push_back(Message::user(std::move(user)));
  co_return co_await graph::run_graph_from_start<AgentState>(agent.graph, std::move(initial), std::nullopt);
}

asio::awaitable<AgentState> react_agent_invoke_thread(const ReactAgent& agent, std::string user,
                                                      std::string thread_id) {
  std::vector<Message> prior = co_await thread_messages(agent.threads, thread_id);
  AgentState initial;
  initial.messages = std::move(prior);
  initial.messages.push_back(Message::user(std::move(user)));
  graph::AgentCompiledGraph kept{agent.graph.graph, agent.threads};
  std::optional<std::string> id(std::move(thread_id));
  co_return co_await graph::run_graph_from_start<AgentState>(std::move(kept), std::move(initial), std::move(id));
}

asio::awaitable<AgentState> react_agent_resume(const ReactAgent& agent, std::string thread_id) {
  graph::AgentCompiledGraph kept{agent.graph.graph, agent.threads};
  Json nothing = Json::object();
  co_return co_await graph::resume_graph<AgentState>(std::move(kept), std::move(thread_id), std::move(nothing));
}

namespace {

// The agent's system prompt goes first unless the conversation opens with one.
bool needs_system(const std::vector<Message>& conversation, const std::optional<std::string>& system_prompt) {
  return system_prompt && (conversation.empty() || conversation.front().role != core::Role::System);
}

}  // namespace

std::vector<Message> model_request(const std::vector<Message>& conversation,
                                   const std::optional<std::string>& system_prompt) {
  std::vector<Message> request;
  const bool insert = needs_system(conversation, system_prompt);
  request.reserve(conversation.size() + (insert ? 1 : 0));
  if (insert) request.push_back(Message::system(*system_prompt));
  request.insert(request.end(), conversation.begin(), conversation.end());
  return request;
}

std::vector<Message> model_request(std::vector<Message>&& conversation,
                                   const std::optional<std::string>& system_prompt) {
  if (needs_system(conversation, system_prompt)) conversation.insert(conversation.begin(), Message::system(*system_prompt));
  return std::move(conversation);
}

bool asks_for_tools(const core::ChatResponse& response) noexcept {
  return !response.message.tool_calls.empty() || response.finish_reason == core::FinishReason::ToolCalls;
}

std::string tool_content(const ToolResult& result) {
  if (const auto* error = std::get_if<qv::Error>(&result)) return "error: " + error->display();
  const Json& value = std::get<Json>(result);
  if (value.is_string()) return value.get<std::string>();
  return json::dump_compact(value);
}

asio::awaitable<ToolResult> call_tool(const ToolMap& tools, const core::ToolCall& call) {
  auto it = tools.find(call.name);
  if (it == tools.end()) co_return ToolResult(qv::Error::other(fmt::format("unknown tool `{}`", call.name)));
  core::ToolPtr tool = it->second;
  std::optional<ToolResult> result;
  try {
    result.emplace(co_await tool->call(call.arguments));
  } catch (const qv::Error& e) {
    result.emplace(e);
  }
  co_return std::move(*result);
}

}  // namespace qv::agents
