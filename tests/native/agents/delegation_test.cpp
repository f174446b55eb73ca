// Delegation to other agents: the supervisor's hand-off and finish tools,
// and the subagent tool.
#include <gtest/gtest.h>

#include <random>

#include "agents/subagent.hpp"
#include "agents/supervisor.hpp"
#include "fakes.hpp"
#include "json/writer.hpp"

namespace qv::agents::testing {
namespace {

// A worker whose model answers "<name> did: <instruction>".
ReactAgentPtr worker(std::string name, std::uint32_t turns = 3) {
  auto model = std::make_shared<ScriptedModel>([name](std::size_t, const std::vector<Message>& request) {
    return text_reply(name + " did: " + texts(request.back()));
  });
  return std::make_shared<const ReactAgent>(react_agent_new(model, {}, with_turns(turns)));
}

core::ToolPtr find_tool(const SupervisorAgent& s, const std::string& name) { return s.agent.tools.at(name); }

std::string call_error(const core::ToolPtr& t, Json args) {
  try {
    rt::block_on(t->call(std::move(args)));
  } catch (const qv::Error& e) {
    return e.what();
  }
  return "";
}

SupervisorAgent supervisor(WorkerMap workers, std::shared_ptr<ScriptedModel> model = nullptr, std::uint32_t hops = 6) {
  if (!model) model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) { return text_reply("x"); });
  return supervisor_agent_new(model, std::move(workers), SupervisorConfig{std::nullopt, hops});
}

TEST(Supervisor, ToolSchemasNameTheWorkers) {
  auto s = supervisor({{"a", worker("a")}, {"b", worker("b")}});
  const auto schemas = s.agent.options.tools;
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0].name, "handoff");
  EXPECT_EQ(schemas[1].name, "finish");
  const std::string d = schemas[0].description;
  EXPECT_TRUE(d == "Delegate to a worker. Known workers: a, b. Provide `worker` (name) and `message` (the "
                   "instruction to forward)." ||
              d == "Delegate to a worker. Known workers: b, a. Provide `worker` (name) and `message` (the "
                   "instruction to forward).")
      << d;
  EXPECT_EQ(json::dump_compact(schemas[0].parameters),
            R"({"properties":{"message":{"type":"string"},"worker":{"type":"string"}},"required":["worker","message"],"type":"object"})");
  EXPECT_EQ(json::dump_compact(schemas[1].parameters),
            R"({"properties":{"answer":{"type":"string"}},"required":["answer"],"type":"object"})");
  auto names = supervisor_worker_names(s.workers);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  auto none = supervisor({});
  EXPECT_NE(none.agent.options.tools[0].description.find("Known workers: . Provide"), std::string::npos);
  EXPECT_EQ(call_error(find_tool(none, "handoff"), Json{{"worker", "a"}, {"message", "m"}}),
            "invalid input: unknown worker `a`");
}

TEST(Supervisor, HandoffArgumentDecoding) {
  auto s = supervisor({{"w", worker("w")}});
  auto handoff = find_tool(s, "handoff");
  struct Case {
    Json args;
    std::string error;  // empty: succeeds with the reply below
  };
  const std::vector<Case> cases = {
      {Json{{"worker", "w"}, {"message", "go"}, {"extra", 1}}, ""},
      {Json::array({"w", "go"}), ""},
      {Json{{"worker", "w"}}, "invalid input: tool `handoff` args: missing field `message`"},
      {Json{{"worker", "w"}, {"message", 5}}, "invalid input: tool `handoff` args: invalid type: integer `5`, expected a string"},
      {Json::array({"w"}), "invalid input: tool `handoff` args: invalid length 1, expected struct HandoffArgs with 2 elements"},
      {Json::array({"w", "go", "more"}), "invalid input: tool `handoff` args: invalid length 3, expected fewer elements in array"},
      {Json("w"), "invalid input: tool `handoff` args: invalid type: string \"w\", expected struct HandoffArgs"},
      {Json{{"worker", "W"}, {"message", "go"}}, "invalid input: unknown worker `W`"},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(call_error(handoff, c.args), c.error) << c.args.dump();
      continue;
    }
    EXPECT_EQ(rt::block_on(handoff->call(c.args)), (Json{{"worker", "w"}, {"reply", "w did: go"}})) << c.args.dump();
  }
  auto finish = find_tool(s, "finish");
  EXPECT_EQ(rt::block_on(finish->call(Json{{"answer", "42"}})), (Json{{"answer", "42"}}));
  EXPECT_EQ(call_error(finish, Json::object()), "invalid input: tool `finish` args: missing field `answer`");
}

TEST(Supervisor, WorkerRepliesAndFailures) {
  // Stops at its turn limit still asking for tools: that message's text.
  auto busy_model = std::make_shared<ScriptedModel>([](std::size_t n, const auto&) {
    return calls_reply({{fmt::format("c{}", n), "echo", Json::object()}}, FinishReason::ToolCalls, fmt::format("step {}", n));
  });
  auto busy = std::make_shared<const ReactAgent>(react_agent_new(busy_model, {echo()}, with_turns(2)));
  auto broken_model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) -> ChatResponse {
    throw qv::Error::provider("down");
  });
  auto broken = std::make_shared<const ReactAgent>(react_agent_new(broken_model, {}, with_turns(2)));
  auto s = supervisor({{"idle", worker("idle", 0)}, {"busy", busy}, {"broken", broken}});
  auto handoff = find_tool(s, "handoff");
  EXPECT_EQ(rt::block_on(handoff->call(Json{{"worker", "idle"}, {"message", "m"}})),
            (Json{{"worker", "idle"}, {"reply", ""}}));
  EXPECT_EQ(rt::block_on(handoff->call(Json{{"worker", "busy"}, {"message", "m"}})),
            (Json{{"worker", "busy"}, {"reply", "step 1"}}));
  EXPECT_EQ(call_error(handoff, Json{{"worker", "broken"}, {"message", "m"}}),
            "other: worker `broken`: model error: provider error: down");
  // Each hand-off is a fresh run of the worker on the instruction alone.
  EXPECT_EQ(transcript(busy_model->requests().at(0)), (std::vector<std::string>{"user:m"}));
}

TEST(Supervisor, FinishEndsTheRunAfterItsTurn) {
  struct Case {
    Json finish_args;
    std::size_t model_calls;
    std::string last;
  };
  const std::vector<Case> cases = {
      {Json{{"answer", "all done"}}, 1, R"(tool:{"answer":"all done"}@f)"},
      // A finish call that fails to decode gives the model another turn.
      {Json{{"text", "all done"}}, 2, "assistant:fine"},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>([&c](std::size_t n, const auto&) {
      if (n > 0) return text_reply("fine");
      return calls_reply({{"f", "finish", c.finish_args}, {"h", "handoff", Json{{"worker", "w"}, {"message", "go"}}}});
    });
    auto s = supervisor({{"w", worker("w")}}, model);
    AgentState state = rt::block_on(react_agent_invoke(s.agent, "task"));
    EXPECT_EQ(model->calls(), c.model_calls);
    const auto lines = transcript(state.messages);
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"(tool:{"reply":"w did: go","worker":"w"}@h)"), lines.end());
  }
  // No hops: the model is never called.
  auto idle_model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) { return text_reply("x"); });
  auto idle = supervisor({}, idle_model, 0);
  EXPECT_EQ(rt::block_on(react_agent_invoke(idle.agent, "task")).iterations, 0u);
  EXPECT_EQ(idle_model->calls(), 0u);
}

TEST(SubagentTool, TaskChecksAndCounts) {
  auto model = std::make_shared<ScriptedModel>([](std::size_t, const std::vector<Message>& request) {
    return text_reply("answer to [" + texts(request.back()) + "]");
  });
  auto child = std::make_shared<const ReactAgent>(react_agent_new(model, {}, with_turns(3)));
  auto sub = std::make_shared<SubagentTool>("research", "Finds things.", child);

  const auto schema = sub->schema();
  EXPECT_EQ(schema.name, "research");
  EXPECT_TRUE(schema.description.starts_with("Finds things.\n\nDelegate a self-contained task to a subagent"));
  EXPECT_EQ(schema.parameters["properties"]["task"]["description"],
            "Self-contained task description for the subagent. State all required context \u2014 the subagent has "
            "none of the parent's prior messages.");

  for (const Json& args : {Json::object(), Json("task"), Json{{"task", 3}}, Json::array({"t"})}) {
    EXPECT_EQ(call_error(sub, args), "invalid input: subagent: missing `task`") << args.dump();
  }
  EXPECT_EQ(call_error(sub, Json{{"task", " \t\u3000\n"}}), "invalid input: subagent: `task` is empty");
  EXPECT_EQ(model->calls(), 0u);

  EXPECT_EQ(rt::block_on(sub->call(Json{{"task", " find x"}})),
            (Json{{"answer", "answer to [ find x]"}, {"iterations", 1}, {"message_count", 2}}));

  // Stopped at its limit while every reply asked for tools: no answer.
  auto busy = std::make_shared<const ReactAgent>(react_agent_new(always_tools(), {echo()}, with_turns(2)));
  EXPECT_EQ(rt::block_on(SubagentTool("b", "d", busy).call(Json{{"task", "t"}})),
            (Json{{"answer", ""}, {"iterations", 2}, {"message_count", 5}}));

  auto broken_model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) -> ChatResponse {
    throw qv::Error::provider("down");
  });
  auto broken = std::make_shared<const ReactAgent>(react_agent_new(broken_model, {}, with_turns(2)));
  EXPECT_EQ(call_error(std::make_shared<SubagentTool>("b", "d", broken), Json{{"task", "t"}}),
            "invalid input: subagent: inner invocation failed: model error: provider error: down");
}

TEST(SubagentTool, RunsAsAToolOfAParentAgent) {
  auto child_model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) { return text_reply("42"); });
  auto child = std::make_shared<const ReactAgent>(react_agent_new(child_model, {}, with_turns(3)));
  auto parent_model = std::make_shared<ScriptedModel>([](std::size_t n, const auto&) {
    return n == 0 ? calls_reply({{"s1", "sub", Json{{"task", "compute"}}}, {"s2", "sub", Json{{"task", "again"}}}})
                  : text_reply("done");
  });
  ReactAgent parent = react_agent_new(parent_model, {std::make_shared<SubagentTool>("sub", "d", child)}, with_turns(3));
  AgentState state = rt::block_on(react_agent_invoke(parent, "go"));
  EXPECT_EQ(state.messages.size(), 5u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(texts(state.messages[i]), R"({"answer":"42","iterations":1,"message_count":2})");
  }
  EXPECT_EQ(child_model->calls(), 2u);
}


// Random JSON for arguments a model might write.
Json random_json(std::mt19937& rng, int depth) {
  static const char* kKeys[] = {"worker", "message", "answer", "task", "x"};
  switch (std::uniform_int_distribution<int>(0, depth > 0 ? 6 : 4)(rng)) {
    case 0: return nullptr;
    case 1: return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2: return std::uniform_int_distribution<std::int64_t>(-5, 5)(rng);
    case 3: return 0.5;
    case 4: return std::string(kKeys[std::uniform_int_distribution<int>(0, 4)(rng)]);
    case 5: {
      Json a = Json::array();
      for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n) a.push_back(random_json(rng, depth - 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n) {
        o[kKeys[std::uniform_int_distribution<int>(0, 4)(rng)]] = random_json(rng, depth - 1);
      }
      return o;
    }
  }
}

TEST(Delegation, RandomArgumentsFailCleanly) {
  auto s = supervisor({{"worker", worker("worker")}});
  auto child = std::make_shared<const ReactAgent>(react_agent_new(
      std::make_shared<ScriptedModel>([](std::size_t, const auto&) { return text_reply("ok"); }), {}, with_turns(1)));
  std::vector<core::ToolPtr> tools = {find_tool(s, "handoff"), find_tool(s, "finish"),
                                      std::make_shared<SubagentTool>("sub", "d", child)};
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Json args = random_json(rng, 3);
    for (const auto& t : tools) {
      try {
        Json out = rt::block_on(t->call(args));
        EXPECT_TRUE(out.is_object());
      } catch (const qv::Error& e) {
        EXPECT_EQ(e.kind(), qv::ErrorKind::InvalidInput) << t->name() << " " << args.dump() << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace qv::agents::testing
