#include <gtest/gtest.h>

#include <atomic>

#include "core/model_json.hpp"
#include "graph/agent_state.hpp"
#include "rt/runtime.hpp"
#include "scheduler_support.hpp"

namespace qv::graph {
namespace {

using core::Message;

Json msg_json(const Message& m) { return core::message_to_json_value(m); }

TEST(MergeAgentStateTest, Effects) {
  const Message a = Message::user("a");
  const Message b = Message::assistant("b");
  struct Case {
    std::string name;
    Json update;
    std::vector<Message> messages;
    std::uint32_t iterations;
  };
  const std::vector<Case> cases = {
      {"both keys", Json{{"messages", Json::array({msg_json(b)})}, {"iterations", 2}}, {a, b}, 2},
      {"messages only", Json{{"messages", Json::array({msg_json(b)})}}, {a, b}, 1},
      {"iterations only", Json{{"iterations", 5}}, {a}, 5},
      {"empty object", Json::object(), {a}, 1},
      {"empty messages", Json{{"messages", Json::array()}}, {a}, 1},
      {"array update", Json::array({1}), {a}, 1},
      {"string update", Json("x"), {a}, 1},
      {"number update", Json(3), {a}, 1},
      {"bool update", Json(true), {a}, 1},
      {"other keys vanish", Json{{"other", 1}, {"messages", Json::array({msg_json(b)})}}, {a, b}, 1},
      {"largest count", Json{{"iterations", 4294967295u}}, {a}, 4294967295u},
  };
  for (const auto& c : cases) {
    AgentState got = merge_agent_state(AgentState{{a}, 1}, c.update);
    EXPECT_EQ(got.messages, c.messages) << c.name;
    EXPECT_EQ(got.iterations, c.iterations) << c.name;
  }
}

TEST(MergeAgentStateTest, BadUpdatesFailWithSerialization) {
  const std::vector<Json> updates = {
      Json{{"messages", "text"}},        Json{{"messages", Json::object()}},
      Json{{"messages", nullptr}},       Json{{"iterations", -1}},
      Json{{"iterations", 4294967296u}}, Json{{"iterations", 1.5}},
      Json{{"iterations", nullptr}},     Json{{"messages", Json::array({1})}},
      Json{{"messages", Json::array()}, {"iterations", -1}},
  };
  for (const auto& u : updates) {
    try {
      merge_agent_state(AgentState{{Message::user("a")}, 1}, u);
      ADD_FAILURE() << u.dump() << " merged";
    } catch (const GraphError& e) {
      EXPECT_EQ(e.kind(), GraphErrorKind::Serialization) << u.dump();
      EXPECT_EQ(std::string(e.what()).rfind("serialization: ", 0), 0u) << e.what();
    }
  }
}

TEST(AgentStateTest, IterationsFromJson) {
  EXPECT_EQ(iterations_from_json(Json(0)), 0u);
  EXPECT_EQ(iterations_from_json(Json(std::int64_t{7})), 7u);
  EXPECT_EQ(iterations_from_json(Json(4294967295u)), 4294967295u);
  for (const Json& bad : {Json(-1), Json(4294967296u), Json(1.0), Json("1"), Json()}) {
    EXPECT_THROW(iterations_from_json(bad), qv::Error) << bad.dump();
  }
}

TEST(AgentStateTest, NodeOutputFromAgentUpdate) {
  NodeOutput plain = node_output_set_update(AgentUpdate{{Message::user("x")}, std::nullopt});
  ASSERT_TRUE(plain.update.is_object());
  EXPECT_EQ(plain.update.size(), 1u);
  EXPECT_EQ(plain.update["messages"], core::messages_to_json_value({Message::user("x")}));
  NodeOutput counted = node_output_set_update(AgentUpdate{{}, 3u});
  EXPECT_EQ(counted.update, (Json{{"iterations", 3u}, {"messages", Json::array()}}));
  counted = node_output_push_goto(std::move(counted), "tools");
  counted = node_output_push_goto(std::move(counted), "__end__");
  EXPECT_EQ(*counted.goto_, (std::vector<std::string>{"tools", "__end__"}));
}

TEST(AgentStateTest, CheckpointStartsWithFixArrayOfTwo) {
  const std::string bytes = encode_agent_state(AgentState{{Message::user("hi")}, 2});
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x92);
  EXPECT_EQ(static_cast<unsigned char>(bytes.back()), 0x02);
}

// The agent graph's shape: "model" loops through "tools" by goto until it
// answers; each turn is one superstep.
AgentCompiledGraph agent_graph(int tool_turns, std::uint64_t recursion_limit) {
  AgentGraph g(agent_state_reducer(), 16, recursion_limit);
  g.add_node("model", [tool_turns](AgentState s) -> asio::awaitable<NodeOutput> {
    const bool more = static_cast<int>(s.iterations) < tool_turns;
    NodeOutput out = node_output_set_update(AgentUpdate{{Message::assistant("m")}, s.iterations + 1});
    co_return node_output_push_goto(std::move(out), more ? "tools" : "__end__");
  });
  g.add_node("tools", [](AgentState) -> asio::awaitable<NodeOutput> {
    NodeOutput out = node_output_set_update(AgentUpdate{{core::tool_result_message("c", "r")}, std::nullopt});
    co_return node_output_push_goto(std::move(out), "model");
  });
  g.add_edge(std::string(START), "model");
  return compile(std::move(g));
}

TEST(AgentRunTest, RunsThroughTheEngineAndCheckpoints) {
  AgentCompiledGraph compiled = agent_graph(2, 25);
  AgentState final_state = rt::block_on(
      run_graph_from_start(compiled, AgentState{{Message::user("q")}, 0}, std::string("agent")));
  EXPECT_EQ(final_state.iterations, 3u);
  EXPECT_EQ(final_state.messages.size(), 6u);  // q, m, r, m, r, m
  const auto list = rt::block_on(compiled.checkpointer->list("agent"));
  ASSERT_EQ(list.size(), 5u);
  for (const auto& c : list) EXPECT_EQ(static_cast<unsigned char>(c.state.at(0)), 0x92);
}

TEST(AgentRunTest, RecursionLimitCountsSupersteps) {
  // 3 model turns and 2 tool turns: 5 supersteps.
  EXPECT_NO_THROW(rt::block_on(run_graph_from_start(agent_graph(2, 5), AgentState{}, std::nullopt)));
  try {
    rt::block_on(run_graph_from_start(agent_graph(2, 4), AgentState{}, std::nullopt));
    ADD_FAILURE() << "finished under the limit";
  } catch (const GraphError& e) {
    EXPECT_EQ(std::string(e.what()), "recursion limit (4) reached");
  }
}

// A reducer failure ends the run at once: on a node's update, and on a send's
// override before the forked task's node is called.
TEST(AgentRunTest, ReducerFailuresEndTheRun) {
  struct Case {
    std::string name;
    NodeOutput output;
  };
  const std::vector<Case> cases = {
      {"bad update", node_output_set_update(Json{{"iterations", -1}})},
      {"bad override",
       node_output_push_send(node_output_set_update(Json()), Send{"worker", Json{{"messages", "text"}}})},
  };
  for (const auto& c : cases) {
    auto worker_calls = std::make_shared<std::atomic<int>>(0);
    AgentGraph g(agent_state_reducer());
    g.add_node("first", [out = c.output](AgentState) -> asio::awaitable<NodeOutput> { co_return out; });
    g.add_node("worker", [worker_calls](AgentState) -> asio::awaitable<NodeOutput> {
      ++*worker_calls;
      co_return NodeOutput{};
    });
    g.add_edge(std::string(START), "first");
    AgentCompiledGraph compiled = compile(std::move(g));
    try {
      rt::block_on(run_graph_from_start(compiled, AgentState{}, std::string("x")));
      ADD_FAILURE() << c.name << ": finished";
    } catch (const GraphError& e) {
      EXPECT_EQ(e.kind(), GraphErrorKind::Serialization) << c.name;
    }
    EXPECT_EQ(worker_calls->load(), 0) << c.name;
    // The first superstep of the override case was saved; the failing one never is.
    EXPECT_EQ(rt::block_on(compiled.checkpointer->list("x")).size(), c.name == "bad override" ? 1u : 0u) << c.name;
  }
}

// Messages of every shape a node may add: text, images, tool calls with any
// arguments, the optional fields.
std::vector<Message> varied_messages(std::uint32_t turn) {
  Message call = Message::assistant("");
  call.content.clear();
  call.tool_calls = {core::ToolCall{"c" + std::to_string(turn), "f", Json{{"k", turn}, {"z", Json::array({1.5, nullptr})}}},
                     core::ToolCall{"", "", Json("text")}, core::ToolCall{"id", "g", Json()}};
  Message image = Message::user("see");
  image.content.push_back(core::ContentPart::image(core::ImageSource::url("https://x/y.png")));
  image.content.push_back(core::ContentPart::image(core::ImageSource::base64("image/png", "AAAA")));
  image.name = "";
  image.cache = true;
  Message answer = core::tool_result_message("c", "\xc3\xa9 \n");
  answer.name = "n";
  return {call, image, answer};
}

// An agent graph whose nodes add their updates in JSON or as they are, with
// the shared reducer or one of the graph's own.
AgentCompiledGraph update_graph(bool native, StateReducer<AgentState> reducer) {
  AgentGraph g(std::move(reducer), 16, 25);
  auto out = [native](AgentUpdate u) { return native ? node_output_set_native(std::move(u)) : node_output_set_update(std::move(u)); };
  g.add_node("model", [out](AgentState s) -> asio::awaitable<NodeOutput> {
    NodeOutput o = out(AgentUpdate{varied_messages(s.iterations), s.iterations + 1});
    co_return node_output_push_goto(std::move(o), s.iterations < 2 ? "tools" : "__end__");
  });
  g.add_node("tools", [out](AgentState) -> asio::awaitable<NodeOutput> {
    NodeOutput o = out(AgentUpdate{{core::tool_result_message("c", "r")}, std::nullopt});
    co_return node_output_push_goto(std::move(o), "model");
  });
  g.add_edge(std::string(START), "model");
  return compile(std::move(g));
}

TEST(AgentRunTest, UpdatesHeldAsTheyAreMergeAsTheirJsonForm) {
  auto seen = std::make_shared<std::vector<Json>>();
  const StateReducer<AgentState> recording = std::make_shared<const ReducerFn<AgentState>>(
      [seen](AgentState s, Json u) {
        seen->push_back(u);
        return merge_agent_state(std::move(s), std::move(u));
      });
  for (const bool own_reducer : {false, true}) {
    std::vector<AgentState> finals;
    std::vector<std::vector<std::string>> events;
    std::vector<std::vector<Json>> reduced;
    for (const bool native : {false, true}) {
      seen->clear();
      const AgentState start{{Message::user("q")}, 0};
      auto graph = update_graph(native, own_reducer ? recording : agent_state_reducer());
      finals.push_back(rt::block_on(run_graph_from_start(graph, start, std::string("t"))));
      testing::Reader reader(start_graph_stream(graph, start, std::string("t"), 64));
      events.push_back(reader.rest());
      reduced.push_back(*seen);
    }
    EXPECT_EQ(finals[1], finals[0]) << own_reducer;
    EXPECT_EQ(finals[0].iterations, 3u);
    EXPECT_EQ(finals[0].messages.size(), 12u);
    EXPECT_EQ(events[1], events[0]) << own_reducer;
    EXPECT_EQ(reduced[1], reduced[0]) << own_reducer;
    EXPECT_EQ(reduced[0].size(), own_reducer ? 10u : 0u);  // two runs of five supersteps
  }
}

}  // namespace
}  // namespace qv::graph
