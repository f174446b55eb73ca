// The graph-run agent: construction, the model node's turn rules, the tools
// node's answers, order and parallel bound, and the turn limits.
#include <gtest/gtest.h>

#include "agents/react.hpp"
#include "agents/react_stream.hpp"
#include "rt/escape.hpp"
#include "fakes.hpp"
#include "trace/trace.hpp"

namespace qv::agents::testing {
namespace {

AgentState run(const ReactAgent& agent, std::string user) { return rt::block_on(react_agent_invoke(agent, std::move(user))); }

TEST(ReactAgent, DuplicateNamesOfferBothSchemasAndCallTheLaterTool) {
  auto model = std::make_shared<ScriptedModel>([](std::size_t n, const std::vector<Message>&) {
    return n == 0 ? calls_reply({{"c1", "t", Json::object()}}) : text_reply("done");
  });
  auto first = std::make_shared<FnTool>("t", [](Json) { return returns("first"); }, "the first");
  auto second = std::make_shared<FnTool>("t", [](Json) { return returns("second"); }, "the second");
  ReactAgentConfig config;
  config.options.tools = {{"preset", "dropped", Json::object()}};
  config.options.tool_choice = Json("auto");
  ReactAgent agent = react_agent_new(model, {first, second}, config);

  AgentState state = run(agent, "go");
  const auto offered = model->options().at(0);
  ASSERT_EQ(offered.tools.size(), 2u);
  EXPECT_EQ(offered.tools[0].description, "the first");
  EXPECT_EQ(offered.tools[1].description, "the second");
  EXPECT_EQ(offered.tool_choice, Json("auto"));
  EXPECT_EQ(transcript(state.messages),
            (std::vector<std::string>{"user:go", "assistant: [c1 t]", "tool:second@c1", "assistant:done"}));
}

TEST(ReactAgent, ParallelLimitAboveTheSemaphoreIsAClearError) {
  for (std::uint64_t limit : {kMaxParallelTools, kMaxParallelTools + 1, ~std::uint64_t{0}}) {
    auto build = [&] { return react_agent_new(always_tools(), {echo()}, with_turns(1, limit)); };
    if (limit <= kMaxParallelTools) {
      EXPECT_NO_THROW(build());
      continue;
    }
    try {
      build();
      ADD_FAILURE() << "accepted " << limit;
    } catch (const graph::GraphError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid input: max_parallel_tools must be at most 2305843009213693951", 0),
                0u)
          << e.what();
    }
  }
}

TEST(ReactAgent, RoutingFollowsToolCallsAndFinishReason) {
  struct Case {
    bool calls;
    FinishReason reason;
    std::size_t model_calls;
    std::vector<std::string> transcript;
  };
  const std::vector<Case> cases = {
      {true, FinishReason::ToolCalls, 2, {"user:u", "assistant: [c1 echo]", "tool:{}@c1", "assistant:done"}},
      {true, FinishReason::Stop, 2, {"user:u", "assistant: [c1 echo]", "tool:{}@c1", "assistant:done"}},
      // Routed to the tools, which find no call and end the run.
      {false, FinishReason::ToolCalls, 1, {"user:u", "assistant:first"}},
      {false, FinishReason::Stop, 1, {"user:u", "assistant:first"}},
      {false, FinishReason::Length, 1, {"user:u", "assistant:first"}},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>([&c](std::size_t n, const std::vector<Message>&) {
      if (n > 0) return text_reply("done");
      return c.calls ? calls_reply({{"c1", "echo", Json::object()}}, c.reason) : text_reply("first", c.reason);
    });
    AgentState state = run(react_agent_new(model, {echo()}, with_turns(5)), "u");
    EXPECT_EQ(model->calls(), c.model_calls) << c.calls << " " << finish_reason_name(c.reason);
    EXPECT_EQ(transcript(state.messages), c.transcript);
    EXPECT_EQ(state.iterations, c.model_calls);
  }
}

TEST(ReactAgent, SystemPromptGoesInFrontUnlessTheConversationStartsWithOne) {
  const auto sys = Message::system("s");
  const auto user = Message::user("u");
  struct Case {
    std::optional<std::string> prompt;
    std::vector<Message> conversation;
    std::vector<std::string> request;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {user}, {"user:u"}},
      {"p", {user}, {"system:p", "user:u"}},
      {"", {user}, {"system:", "user:u"}},
      {"p", {}, {"system:p"}},
      {"p", {sys, user}, {"system:s", "user:u"}},
      {"p", {user, sys}, {"system:p", "user:u", "system:s"}},
  };
  for (const auto& c : cases) {
    auto request = model_request(c.conversation, c.prompt);
    EXPECT_EQ(transcript(request), c.request);
    auto given_up = c.conversation;
    EXPECT_EQ(model_request(std::move(given_up), c.prompt), request);
    if (c.prompt && !c.request.empty() && c.request[0] == "system:" + *c.prompt &&
        (c.conversation.empty() || c.conversation[0].role != core::Role::System)) {
      EXPECT_EQ(request[0], Message::system(*c.prompt));  // one text part, nothing else set
    }
  }

  // In a run: every turn's request carries the prompt; the state never does.
  auto model = std::make_shared<ScriptedModel>([](std::size_t n, const std::vector<Message>&) {
    return n == 0 ? calls_reply({{"c1", "echo", Json("x")}}) : text_reply("done");
  });
  ReactAgentConfig config = with_turns(5);
  config.system_prompt = "be brief";
  AgentState state = run(react_agent_new(model, {echo()}, config), "u");
  EXPECT_EQ(transcript(model->requests().at(1)),
            (std::vector<std::string>{"system:be brief", "user:u", "assistant: [c1 echo]", "tool:x@c1"}));
  EXPECT_EQ(transcript(state.messages),
            (std::vector<std::string>{"user:u", "assistant: [c1 echo]", "tool:x@c1", "assistant:done"}));
}

TEST(ReactAgent, AnyTurnLimitIsReachedWithoutARecursionError) {
  for (std::uint32_t turns : {0u, 1u, 2u, 10u, 11u, 12u, 15u, 40u}) {
    auto model = always_tools();
    AgentState state;
    ASSERT_NO_THROW(state = run(react_agent_new(model, {echo()}, with_turns(turns)), "u")) << turns;
    EXPECT_EQ(state.iterations, turns);
    EXPECT_EQ(model->calls(), turns);
    EXPECT_EQ(state.messages.size(), 1 + 2 * std::size_t{turns});
    EXPECT_EQ(state.messages.back().role, turns == 0 ? core::Role::User : core::Role::Tool);
  }
  // 15 turns allowed, an answer in the 13th: the run returns that answer.
  auto model = std::make_shared<ScriptedModel>([](std::size_t n, const std::vector<Message>&) {
    return n < 12 ? calls_reply({{fmt::format("c{}", n), "echo", Json::object()}}) : text_reply("late");
  });
  AgentState state = run(react_agent_new(model, {echo()}, with_turns(15)), "u");
  EXPECT_EQ(state.iterations, 13u);
  EXPECT_EQ(texts(state.messages.back()), "late");
  EXPECT_EQ(agent_recursion_limit(10), 25u);
  EXPECT_EQ(agent_recursion_limit(15), 31u);
}

TEST(ReactAgent, ToolAnswersFollowTheContentRule) {
  auto failing = std::make_shared<FnTool>("fails", [](Json) -> asio::awaitable<Json> {
    throw qv::Error::tool_failed("fails", "ValueError: no");
  });
  std::vector<ToolCall> calls = {{"a", "str", Json::object()},   {"b", "obj", Json::object()},
                                 {"c", "null", Json::object()},  {"d", "fails", Json::object()},
                                 {"e", "missing", Json::object()}};
  auto model = std::make_shared<ScriptedModel>([calls](std::size_t n, const std::vector<Message>&) {
    return n == 0 ? calls_reply(calls) : text_reply("done");
  });
  std::vector<core::ToolPtr> tools = {
      tool("str", [](const Json&) { return Json("42"); }),
      tool("obj", [](const Json&) { return Json{{"b", 1.5}, {"a", Json::array({1, "x"})}}; }),
      tool("null", [](const Json&) { return Json(); }), failing};
  AgentState state = run(react_agent_new(model, tools, with_turns(3)), "u");
  std::map<std::string, std::string> by_id;
  for (const auto& m : state.messages) {
    if (m.role == core::Role::Tool) by_id[*m.tool_call_id] = texts(m);
  }
  EXPECT_EQ(by_id, (std::map<std::string, std::string>{{"a", "42"},
                                                       {"b", R"({"a":[1,"x"],"b":1.5})"},
                                                       {"c", "null"},
                                                       {"d", "error: tool `fails` failed: ValueError: no"},
                                                       {"e", "error: unknown tool `missing`"}}));
}

TEST(ReactAgent, ToolMessagesStandInCompletionOrder) {
  GatedTool gated({"k1", "k2", "k3"});
  auto model = std::make_shared<ScriptedModel>([](std::size_t n, const std::vector<Message>&) {
    if (n > 0) return text_reply("done");
    return calls_reply({{"c1", "gated", Json{{"key", "k1"}}},
                        {"c2", "gated", Json{{"key", "k2"}}},
                        {"c3", "gated", Json{{"key", "k3"}}}});
  });
  ReactAgent agent = react_agent_new(model, {gated.tool}, with_turns(3));
  auto running = std::async(std::launch::async, [&] { return run(agent, "u"); });
  // All three run at once under the limit of 16; then they finish 3, 1, 2.
  ASSERT_TRUE(eventually([&] { return gated.occupancy->now == 3; }));
  int done = 0;
  for (const char* key : {"k3", "k1", "k2"}) {
    gated.open(key);
    ++done;
    ASSERT_TRUE(eventually([&] { return gated.occupancy->finished == done; }));
  }
  AgentState state = running.get();
  EXPECT_EQ(transcript(state.messages),
            (std::vector<std::string>{"user:u", "assistant: [c1 gated] [c2 gated] [c3 gated]", "tool:k3@c3",
                                      "tool:k1@c1", "tool:k2@c2", "assistant:done"}));
}

TEST(ReactAgent, AtMostTheLimitOfCallsHoldAPermit) {
  for (auto [limit, expected] : std::vector<std::pair<std::uint64_t, int>>{{0, 1}, {1, 1}, {2, 2}, {16, 5}}) {
    auto occupancy = std::make_shared<Occupancy>();
    auto model = std::make_shared<ScriptedModel>([](std::size_t n, const std::vector<Message>&) {
      if (n > 0) return text_reply("done");
      std::vector<ToolCall> calls;
      for (int i = 0; i < 5; ++i) calls.push_back({fmt::format("c{}", i), "slow", Json(i)});
      return calls_reply(calls);
    });
    AgentState state = run(react_agent_new(model, {sleepy_tool("slow", occupancy, 40ms)}, with_turns(2, limit)), "u");
    EXPECT_EQ(occupancy->peak, expected) << "limit " << limit;
    EXPECT_EQ(state.messages.size(), 8u);
  }
}

TEST(ReactAgent, AFaultingToolTaskStillAnswersItsCall) {
  auto capture = std::make_shared<trace::CaptureSubscriber>(trace::Level::Warn);
  trace::ScopedSubscriber scoped(capture);
  auto faulty = std::make_shared<FnTool>("faulty", [](Json) -> asio::awaitable<Json> {
    throw std::runtime_error("boom");
  });
  auto model = std::make_shared<ScriptedModel>([](std::size_t n, const std::vector<Message>&) {
    if (n > 0) return text_reply("done");
    return calls_reply({{"a", "echo", Json("1")}, {"b", "faulty", Json::object()}, {"c", "echo", Json("2")}});
  });
  AgentState state = run(react_agent_new(model, {echo(), faulty}, with_turns(3)), "u");
  // The next request answers every call, so a provider accepts it.
  const auto second = model->requests().at(1);
  ASSERT_EQ(second.size(), 5u);
  std::map<std::string, std::string> by_id;
  for (std::size_t i = 2; i < 5; ++i) by_id[*second[i].tool_call_id] = texts(second[i]);
  EXPECT_EQ(by_id.at("a"), "1");
  EXPECT_EQ(by_id.at("c"), "2");
  EXPECT_TRUE(by_id.at("b").starts_with("error: tool join failed: task ")) << by_id.at("b");
  EXPECT_TRUE(by_id.at("b").ends_with("panicked with message \"boom\"")) << by_id.at("b");
  bool warned = false;
  for (const auto& e : capture->events()) {
    warned |= e.level == trace::Level::Warn && e.target == kReactTarget && e.message.starts_with("tool join failed: ");
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(texts(state.messages.back()), "done");
}

TEST(ReactAgent, AToolAskingToStopEndsTheRunWithItsOwnException) {
  // What a Python tool raising KeyboardInterrupt becomes: never a tool message.
  struct Interrupt {};
  auto stopper = std::make_shared<FnTool>("stop", [](Json) -> asio::awaitable<Json> {
    throw rt::Escape(std::make_exception_ptr(Interrupt{}));
  });
  auto script = [](std::size_t n, const std::vector<Message>&) {
    return n == 0 ? calls_reply({{"a", "echo", Json("1")}, {"b", "stop", Json::object()}}) : text_reply("done");
  };
  auto escaped = [](auto&& call) {
    try {
      call();
    } catch (const rt::Escape& e) {
      try {
        std::rethrow_exception(e.inner);
      } catch (const Interrupt&) {
        return true;
      } catch (...) {
      }
    }
    return false;
  };
  auto run_model = std::make_shared<ScriptedModel>(script);
  EXPECT_TRUE(escaped([&] { run(react_agent_new(run_model, {echo(), stopper}, with_turns(3)), "u"); }));
  EXPECT_EQ(run_model->requests().size(), 1u);  // no second turn
  auto stream_model = std::make_shared<ScriptedModel>(script);
  EXPECT_TRUE(escaped([&] {
    auto stream = react_agent_stream(react_agent_new(stream_model, {echo(), stopper}, with_turns(3)),
                                     {Message::user("u")});
    rt::block_on([](rt::Stream<AgentEvent>* s) -> asio::awaitable<void> {
      while (co_await s->next()) {
      }
    }(stream.get()));
  }));
  EXPECT_EQ(stream_model->requests().size(), 1u);
}

TEST(ReactAgent, ModelFailureEndsTheRun) {
  auto model = std::make_shared<ScriptedModel>([](std::size_t n, const std::vector<Message>&) -> ChatResponse {
    if (n == 0) return calls_reply({{"c1", "echo", Json::object()}});
    throw qv::Error::timeout();
  });
  ReactAgent agent = react_agent_new(model, {echo()}, with_turns(5));
  try {
    run(agent, "u");
    ADD_FAILURE() << "the run succeeded";
  } catch (const graph::GraphError& e) {
    EXPECT_STREQ(e.what(), "model error: request timed out");
  }
}

TEST(ReactAgent, EmptyInputAndConcurrentRunsKeepTheirOwnState) {
  auto model = std::make_shared<ScriptedModel>([](std::size_t, const std::vector<Message>& request) {
    return text_reply("re:" + texts(request.back()));
  });
  ReactAgent agent = react_agent_new(model, {}, with_turns(3));
  AgentState empty = run(agent, "");
  ASSERT_EQ(empty.messages.at(0).content.size(), 1u);
  EXPECT_EQ(transcript(empty.messages), (std::vector<std::string>{"user:", "assistant:re:"}));
  EXPECT_TRUE(model->options().at(0).tools.empty());

  std::vector<std::future<AgentState>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [&, i] { return run(agent, std::to_string(i)); }));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(transcript(runs[i].get().messages),
              (std::vector<std::string>{"user:" + std::to_string(i), "assistant:re:" + std::to_string(i)}));
  }
}

}  // namespace
}  // namespace qv::agents::testing
