// Scripted models and tools for the agent engines: replies chosen per call,
// tools that echo, fail, fault, sleep or wait on gates the test opens.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../graph/scheduler_support.hpp"  // Gate
#include "agents/react.hpp"
#include "core/model_json.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace qv::agents::testing {

using core::ChatResponse;
using core::ChatStreamEvent;
using core::ChatStreamItem;
using core::FinishReason;
using core::Message;
using core::ToolCall;
using graph::testing::Gate;
using namespace std::chrono_literals;

inline ChatResponse text_reply(std::string text, FinishReason reason = FinishReason::Stop) {
  return ChatResponse{Message::assistant(std::move(text)), reason, {}, "fake"};
}

inline ChatResponse calls_reply(std::vector<ToolCall> calls, FinishReason reason = FinishReason::ToolCalls,
                                std::string text = "") {
  ChatResponse r = text_reply(std::move(text), reason);
  r.message.tool_calls = std::move(calls);
  return r;
}

// A model whose n-th call (from 0) is answered by `script(n, request)`; a
// thrown qv::Error fails the call. Streams replay `stream_script`'s items.
class ScriptedModel final : public core::ChatModel {
 public:
  using Script = std::function<ChatResponse(std::size_t call, const std::vector<Message>& request)>;
  using StreamScript = std::function<std::vector<ChatStreamItem>(std::size_t call)>;

  explicit ScriptedModel(Script script, StreamScript stream_script = nullptr)
      : script_(std::move(script)), stream_script_(std::move(stream_script)) {}

  std::string_view name() const noexcept override { return "fake"; }

  asio::awaitable<ChatResponse> invoke(std::vector<Message> messages, const core::ChatOptions& options) const override {
    const std::size_t n = record(messages, options);
    co_return script_(n, messages);
  }

  asio::awaitable<core::ChatStreamPtr> stream(std::vector<Message> messages,
                                              const core::ChatOptions& options) const override {
    const std::size_t n = record(messages, options);
    co_return std::make_unique<core::VectorChatStream>(stream_script_(n));
  }

  std::vector<std::vector<Message>> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<core::ChatOptions> options() const {
    std::lock_guard lock(mu_);
    return options_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  std::size_t record(const std::vector<Message>& messages, const core::ChatOptions& options) const {
    std::lock_guard lock(mu_);
    requests_.push_back(messages);
    options_.push_back(options);
    return requests_.size() - 1;
  }

  Script script_;
  StreamScript stream_script_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<Message>> requests_;
  mutable std::vector<core::ChatOptions> options_;
};

inline ReactAgentConfig with_turns(std::uint32_t turns, std::uint64_t parallel = 16) {
  ReactAgentConfig c;
  c.max_iterations = turns;
  c.max_parallel_tools = parallel;
  return c;
}

// A model that asks for one call of `tool` in every turn.
inline std::shared_ptr<ScriptedModel> always_tools(std::string tool = "echo") {
  return std::make_shared<ScriptedModel>([tool](std::size_t n, const std::vector<Message>&) {
    return calls_reply({{fmt::format("c{}", n), tool, Json{{"n", n}}}});
  });
}

// A tool whose body is an arbitrary coroutine over its arguments.
class FnTool final : public core::Tool {
 public:
  using Body = std::function<asio::awaitable<Json>(Json)>;
  FnTool(std::string name, Body body, std::string description = "")
      : name_(std::move(name)), description_(std::move(description)), body_(std::move(body)) {}

  core::ToolSchema schema() const override { return {name_, description_, Json{{"type", "object"}}}; }
  asio::awaitable<Json> call(Json arguments) const override { return body_(std::move(arguments)); }

 private:
  std::string name_;
  std::string description_;
  Body body_;
};

inline asio::awaitable<Json> returns(Json value) { co_return value; }

inline core::ToolPtr tool(std::string name, std::function<Json(const Json&)> fn) {
  return std::make_shared<FnTool>(std::move(name), [fn](Json args) { return returns(fn(args)); });
}

// Counts calls running at once and the most seen.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  std::atomic<int> dropped{0};  // frames destroyed before finishing
  void enter() {
    const int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
};

// Decrements on every exit, counting frames that never reached the end.
struct Held {
  Occupancy* o;
  bool done = false;
  ~Held() {
    --o->now;
    if (done) ++o->finished;
    else ++o->dropped;
  }
};

inline core::ToolPtr echo() {
  return tool("echo", [](const Json& a) { return a; });
}

inline asio::awaitable<Json> sleepy_body(std::shared_ptr<Occupancy> o, std::chrono::milliseconds d, Json args) {
  o->enter();
  Held held{o.get()};
  co_await rt::sleep(d);
  held.done = true;
  co_return args;
}

// Sleeps `d` per call, recording occupancy.
inline core::ToolPtr sleepy_tool(std::string name, std::shared_ptr<Occupancy> o, std::chrono::milliseconds d) {
  return std::make_shared<FnTool>(std::move(name), [o, d](Json args) { return sleepy_body(o, d, std::move(args)); });
}

inline asio::awaitable<Json> gated_body(std::shared_ptr<std::map<std::string, std::shared_ptr<Gate>>> gates,
                                        std::shared_ptr<Occupancy> o, Json args) {
  o->enter();
  Held held{o.get()};
  co_await gates->at(args.at("key").get<std::string>())->wait();
  held.done = true;
  co_return args.at("key");
}

// Waits for the gate named by its "key" argument, then returns the key.
struct GatedTool {
  std::shared_ptr<std::map<std::string, std::shared_ptr<Gate>>> gates =
      std::make_shared<std::map<std::string, std::shared_ptr<Gate>>>();
  std::shared_ptr<Occupancy> occupancy = std::make_shared<Occupancy>();
  core::ToolPtr tool;

  explicit GatedTool(std::vector<std::string> keys, std::string name = "gated") {
    for (auto& k : keys) (*gates)[k] = std::make_shared<Gate>();
    tool = std::make_shared<FnTool>(std::move(name), [g = gates, o = occupancy](Json args) {
      return gated_body(g, o, std::move(args));
    });
  }
  void open(const std::string& key) { gates->at(key)->open(); }
};

// Polls `pred` until it holds or ~10 s pass.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

inline std::string texts(const Message& m) { return core::message_text(m); }

// "role:text" per message, tool messages with their call id.
inline std::vector<std::string> transcript(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string s = fmt::format("{}:{}", core::role_name(m.role), texts(m));
    if (m.tool_call_id) s += "@" + *m.tool_call_id;
    for (const auto& c : m.tool_calls) s += fmt::format(" [{} {}]", c.id, c.name);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::agents::testing
