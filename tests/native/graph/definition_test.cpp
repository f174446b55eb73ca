#include <gtest/gtest.h>

#include "graph/diagram.hpp"
#include "graph/error.hpp"
#include "graph/graph.hpp"
#include "graph/json_state.hpp"

namespace qv::graph {
namespace {

NodeFn<JsonState> noop() {
  return [](JsonState) -> asio::awaitable<NodeOutput> { co_return NodeOutput{}; };
}

RouterFn<JsonState> route_to(std::vector<std::string> names) {
  return [names](const JsonState&) { return names; };
}

TEST(GraphErrorTest, DisplayTexts) {
  struct Case {
    GraphError error;
    GraphErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {GraphError::unknown_node("x"), GraphErrorKind::UnknownNode, "unknown node `x`"},
      {GraphError::unknown_node(""), GraphErrorKind::UnknownNode, "unknown node ``"},
      {GraphError::entry_point_not_set(), GraphErrorKind::EntryPointNotSet, "entry point not set"},
      {GraphError::node_panicked("a", "boom"), GraphErrorKind::NodePanicked, "node `a` panicked with message \"boom\""},
      {GraphError::interrupted("a"), GraphErrorKind::Interrupted, "interrupted at node `a`"},
      {GraphError::cancelled(), GraphErrorKind::Cancelled, "cancelled"},
      {GraphError::checkpoint("poisoned"), GraphErrorKind::CheckpointError, "checkpoint error: poisoned"},
      {GraphError::serialization("bad"), GraphErrorKind::Serialization, "serialization: bad"},
      {GraphError::msgpack_encode("e"), GraphErrorKind::MsgpackEncode, "msgpack-encode: e"},
      {GraphError::msgpack_decode("d"), GraphErrorKind::MsgpackDecode, "msgpack-decode: d"},
      {GraphError::core(qv::Error::cancelled()), GraphErrorKind::Core, "cancelled"},
      {GraphError::core(qv::Error::other("x")), GraphErrorKind::Core, qv::Error::other("x").display()},
      {GraphError::other("recursion limit (25) reached"), GraphErrorKind::Other, "recursion limit (25) reached"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
  EXPECT_TRUE(GraphError::core(qv::Error::timeout()).core_error().has_value());
}

struct CompileCase {
  std::string name;
  std::function<void(JsonGraph&)> build;
  std::optional<std::string> error;  // display text; nullopt = compiles
};

TEST(CompileTest, Checks) {
  const std::vector<CompileCase> cases = {
      {"no edges at all", [](JsonGraph&) {}, "entry point not set"},
      {"nodes and edges but none from start",
       [](JsonGraph& g) {
         g.add_node("a", noop());
         g.add_node("b", noop());
         g.add_edge("a", "b");
       },
       "entry point not set"},
      {"entry to END with no nodes", [](JsonGraph& g) { g.set_entry(std::string(END)); }, std::nullopt},
      {"entry to missing node", [](JsonGraph& g) { g.set_entry("ghost"); }, "unknown node `ghost`"},
      {"conditional entry is not checked",
       [](JsonGraph& g) { g.add_conditional_edges(std::string(START), route_to({"ghost"})); }, std::nullopt},
      {"unknown source",
       [](JsonGraph& g) {
         g.add_node("a", noop());
         g.set_entry("a");
         g.add_edge("ghost", "a");
       },
       "unknown node `ghost`"},
      {"END source skipped but its target checked",
       [](JsonGraph& g) {
         g.add_node("a", noop());
         g.set_entry("a");
         g.add_edge(std::string(END), "ghost");
       },
       "unknown node `ghost`"},
      {"END source to an existing node",
       [](JsonGraph& g) {
         g.add_node("a", noop());
         g.set_entry("a");
         g.add_edge(std::string(END), "a");
       },
       std::nullopt},
      {"static edge to START",
       [](JsonGraph& g) {
         g.add_node("a", noop());
         g.set_entry("a");
         g.add_edge("a", std::string(START));
       },
       std::nullopt},
      {"cycle",
       [](JsonGraph& g) {
         g.add_node("a", noop());
         g.add_node("b", noop());
         g.set_entry("a");
         g.add_edge("a", "b");
         g.add_edge("b", "a");
       },
       std::nullopt},
      {"interrupt names need not exist",
       [](JsonGraph& g) {
         g.set_entry(std::string(END));
         g.interrupt_before("nobody");
         g.interrupt_after("nobody");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    JsonGraph g = make_json_graph();
    c.build(g);
    if (c.error) {
      try {
        compile(std::move(g));
        ADD_FAILURE() << c.name << ": compiled";
      } catch (const GraphError& e) {
        EXPECT_EQ(std::string(e.what()), *c.error) << c.name;
      }
    } else {
      CompiledGraph<JsonState> compiled = compile(std::move(g));
      EXPECT_NE(compiled.graph, nullptr) << c.name;
      EXPECT_NE(compiled.checkpointer, nullptr) << c.name;
    }
  }
}

TEST(CompileTest, EachCompileGetsItsOwnStore) {
  auto build = [] {
    JsonGraph g = make_json_graph();
    g.set_entry(std::string(END));
    return compile(std::move(g));
  };
  EXPECT_NE(build().checkpointer, build().checkpointer);
}

TEST(BuilderTest, SecondNodeOfOneNameWinsAndLimitsKept) {
  JsonGraph g = make_json_graph(3, 7);
  auto first = std::make_shared<const NodeFn<JsonState>>(noop());
  auto second = std::make_shared<const NodeFn<JsonState>>(noop());
  g.add_node("a", first);
  g.add_node("a", second);
  g.set_entry("a");
  g.set_entry("a");
  g.interrupt_before("a");
  g.interrupt_before("a");
  EXPECT_EQ(g.nodes.at("a"), second);
  EXPECT_EQ(g.edges.at(std::string(START)).size(), 2u);
  EXPECT_EQ(g.interrupt_before_nodes.size(), 1u);
  EXPECT_EQ(g.max_parallel, 3u);
  EXPECT_EQ(g.recursion_limit, 7u);
}

TEST(NodeOutputTest, Operations) {
  NodeOutput out = node_output_set_update(Json{{"k", 1}});
  EXPECT_FALSE(out.goto_.has_value());
  EXPECT_TRUE(out.sends.empty());
  out = node_output_push_goto(std::move(out), "b");
  out = node_output_push_goto(std::move(out), "a");
  out = node_output_push_send(std::move(out), Send{"w", Json{{"i", 2}}});
  ASSERT_TRUE(out.goto_.has_value());
  EXPECT_EQ(*out.goto_, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(out.sends.size(), 1u);
  EXPECT_EQ(out.sends[0].goto_, "w");
  EXPECT_EQ(out.update, (Json{{"k", 1}}));
}

TEST(TaskDispatchTest, DiagnosticText) {
  std::vector<TaskDispatch> tasks = {TaskDispatch::normal("a"), TaskDispatch::forked("b", Json{{"x", 1}}),
                                     TaskDispatch::forked("c", nullptr)};
  EXPECT_EQ(tasks_text(tasks), R"([Normal(a), Forked(b, {"x":1}), Forked(c, null)])");
  EXPECT_EQ(tasks_text({}), "[]");
}

}  // namespace
}  // namespace qv::graph
