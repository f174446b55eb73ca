// The agent's graph run beside a plain coroutine loop making the same model
// and tool calls, and the parallel tools turn. Prints one JSON object.
//
//   bench_agents [turns] [tools]
#include <iostream>
#include <string>

#include "agents/react.hpp"
#include "common.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"

namespace {

namespace asio = boost::asio;
namespace core = qv::core;
namespace agents = qv::agents;
using agents::Json;

// Answers with `width` tool calls until the conversation holds `turns` turns.
class InstantModel final : public core::ChatModel {
 public:
  InstantModel(std::size_t turns, std::size_t width) : turns_(turns), width_(width) {}
  std::string_view name() const noexcept override { return "instant"; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions&) const override {
    std::size_t done = 0;
    for (const auto& m : messages) done += m.role == core::Role::Assistant;
    core::ChatResponse r{core::Message::assistant(done < turns_ ? "" : "done"), core::FinishReason::Stop, {}, "instant"};
    if (done < turns_) {
      r.finish_reason = core::FinishReason::ToolCalls;
      for (std::size_t i = 0; i < width_; ++i) {
        r.message.tool_calls.push_back({"c" + std::to_string(done) + "_" + std::to_string(i), "t" + std::to_string(i),
                                        Json{{"q", i}}});
      }
    }
    co_return r;
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&) const override {
    throw qv::Error::other("not streamed");
  }

 private:
  std::size_t turns_, width_;
};

class BenchTool final : public core::Tool {
 public:
  BenchTool(std::string name, std::chrono::milliseconds delay) : name_(std::move(name)), delay_(delay) {}
  core::ToolSchema schema() const override { return {name_, "bench", Json{{"type", "object"}}}; }
  asio::awaitable<Json> call(Json arguments) const override {
    if (delay_.count() > 0) co_await qv::rt::sleep(delay_);
    co_return Json{{"ok", arguments}};
  }

 private:
  std::string name_;
  std::chrono::milliseconds delay_;
};

struct Call {
  std::shared_ptr<const agents::ToolMap> tools;
  core::ToolCall call;
};

asio::awaitable<core::Message> plain_tool(std::shared_ptr<const agents::ToolMap> tools, core::ToolCall call,
                                          qv::rt::Semaphore semaphore) {
  auto permit = co_await semaphore.acquire();
  agents::ToolResult result = co_await agents::call_tool(*tools, call);
  co_return core::tool_result_message(call.id, agents::tool_content(result));
}

// The same turns written by hand: no graph, no state merges.
asio::awaitable<std::size_t> plain_loop(std::shared_ptr<const agents::ReactAgent> agent, std::string user) {
  std::vector<core::Message> conversation{core::Message::user(std::move(user))};
  auto tools = std::make_shared<const agents::ToolMap>(agent->tools);
  for (std::uint32_t turn = 0; turn < agent->max_iterations; ++turn) {
    core::ChatResponse reply = co_await agent->model->invoke(conversation, agent->options);
    conversation.push_back(reply.message);
    if (!agents::asks_for_tools(reply)) break;
    qv::rt::Semaphore semaphore(16);
    qv::rt::TaskSet<core::Message> set;
    for (const auto& call : reply.message.tool_calls) set.spawn(plain_tool(tools, call, semaphore));
    while (auto joined = co_await set.join_next()) conversation.push_back(std::move(joined->value()));
  }
  co_return conversation.size();
}

std::shared_ptr<const agents::ReactAgent> make_agent(std::size_t turns, std::size_t width,
                                                     std::chrono::milliseconds delay) {
  std::vector<core::ToolPtr> tools;
  for (std::size_t i = 0; i < width; ++i) tools.push_back(std::make_shared<BenchTool>("t" + std::to_string(i), delay));
  agents::ReactAgentConfig config;
  config.max_iterations = static_cast<std::uint32_t>(turns + 1);
  return std::make_shared<const agents::ReactAgent>(
      agents::react_agent_new(std::make_shared<InstantModel>(turns, width), std::move(tools), std::move(config)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t turns = argc > 1 ? std::stoul(argv[1]) : 10;
  const std::size_t width = argc > 2 ? std::stoul(argv[2]) : 8;

  auto agent = make_agent(turns, width, std::chrono::milliseconds(0));
  const std::size_t expected = 2 + turns * (width + 1);
  auto graph_run = [&] {
    auto state = qv::rt::block_on(agents::react_agent_invoke(*agent, "go"));
    if (state.messages.size() != expected) throw std::runtime_error("graph run took other turns");
  };
  auto plain_run = [&] {
    if (qv::rt::block_on(plain_loop(agent, "go")) != expected) throw std::runtime_error("plain loop took other turns");
  };
  graph_run();
  plain_run();
  const double graph_s = bench::best_round(graph_run, 1.0, 20);
  const double plain_s = bench::best_round(plain_run, 1.0, 20);

  // 64 calls of 10 ms under the limit of 16: four waves.
  auto wide = make_agent(1, 64, std::chrono::milliseconds(10));
  auto wide_run = [&] {
    auto state = qv::rt::block_on(agents::react_agent_invoke(*wide, "go"));
    if (state.messages.size() != 67) throw std::runtime_error("wide run took other turns");
  };
  wide_run();
  const double wide_s = bench::best_round(wide_run, 1.0, 10);

  nlohmann::json r = {{"turns", turns},
                      {"tools", width},
                      {"graph_us_per_turn", graph_s / (turns + 1) * 1e6},
                      {"plain_us_per_turn", plain_s / (turns + 1) * 1e6},
                      {"wide_calls", 64},
                      {"wide_wall_ms", wide_s * 1e3}};
  std::cout << r.dump() << std::endl;
  return 0;
}
