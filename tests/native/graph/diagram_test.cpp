#include <gtest/gtest.h>

#include "graph/diagram.hpp"
#include "graph/json_state.hpp"

namespace qv::graph {
namespace {

NodeFn<JsonState> noop() {
  return [](JsonState) -> asio::awaitable<NodeOutput> { co_return NodeOutput{}; };
}
RouterFn<JsonState> no_route() {
  return [](const JsonState&) { return std::vector<std::string>{}; };
}

JsonGraph worked_example() {
  JsonGraph g = make_json_graph();
  g.add_node("plan", noop());
  g.add_node("web search", noop());
  g.add_node("answer", noop());
  g.set_entry("plan");
  g.add_edge("plan", "web search");
  g.add_conditional_edges("web search", no_route());
  g.add_edge("answer", std::string(END));
  return g;
}

TEST(DiagramTest, WorkedExample) {
  const GraphOutline outline = graph_outline(worked_example());
  EXPECT_EQ(render_state_graph_mermaid(outline),
            "graph TD\n"
            "    __end__(((End)))\n"
            "    __start__((Start))\n"
            "    answer[answer]\n"
            "    plan[plan]\n"
            "    web_search[web search]\n"
            "    __start__ --> plan\n"
            "    answer --> __end__\n"
            "    plan --> web_search\n"
            "    web_search_q{?}\n"
            "    web_search -.-> web_search_q\n");
  EXPECT_EQ(render_state_graph_ascii(outline),
            "quorvane StateGraph\n"
            "  nodes (5):\n"
            "    - End\n"
            "    - Start\n"
            "    - answer\n"
            "    - plan\n"
            "    - web search\n"
            "  edges:\n"
            "    Start -> plan\n"
            "    answer -> End\n"
            "    plan -> web search\n"
            "    web search -> ? (conditional)\n");
}

TEST(DiagramTest, EmptyGraph) {
  const GraphOutline outline = graph_outline(make_json_graph());
  EXPECT_EQ(render_state_graph_mermaid(outline), "graph TD\n");
  EXPECT_EQ(render_state_graph_ascii(outline), "quorvane StateGraph\n  nodes (0):\n  edges:\n");
}

TEST(DiagramTest, DuplicatesCollapseAndBytesOrder) {
  JsonGraph g = make_json_graph();
  g.add_node("b", noop());
  g.add_node("B", noop());
  g.add_node("lonely", noop());
  g.add_edge("b", "B");
  g.add_edge("b", "B");
  g.add_conditional_edges("b", no_route());
  g.add_conditional_edges("b", no_route());
  g.add_node("web search", noop());
  g.add_node("web-search", noop());
  const GraphOutline outline = graph_outline(g);
  EXPECT_EQ(render_state_graph_mermaid(outline),
            "graph TD\n"
            "    B[B]\n"
            "    b[b]\n"
            "    lonely[lonely]\n"
            "    web_search[web search]\n"
            "    web_search[web-search]\n"
            "    b --> B\n"
            "    b_q{?}\n"
            "    b -.-> b_q\n");
  EXPECT_EQ(render_state_graph_ascii(outline),
            "quorvane StateGraph\n"
            "  nodes (5):\n"
            "    - B\n"
            "    - b\n"
            "    - lonely\n"
            "    - web search\n"
            "    - web-search\n"
            "  edges:\n"
            "    b -> B\n"
            "    b -> ? (conditional)\n");
}

TEST(DiagramTest, ReservedNamesAsNodesAndUnescapedLabels) {
  JsonGraph g = make_json_graph();
  g.add_node(std::string(START), noop());
  g.add_node("a]b", noop());
  const std::string mermaid = render_state_graph_mermaid(graph_outline(g));
  EXPECT_EQ(mermaid, "graph TD\n    __start__((Start))\n    a_b[a]b]\n");
}

TEST(DiagramTest, MermaidIdsAndLabels) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"web search", "web_search"}, {"caf\xC3\xA9", "caf_"}, {"1st", "n1st"},  {"", "n"},
      {"__start__", "__start__"},   {"a\xF0\x9F\x98\x80" "b", "a_b"}, {"x-y.z", "x_y_z"}, {"_9", "_9"},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(mermaid_node_id(name), id) << name;
  EXPECT_EQ(display_label("__start__"), "Start");
  EXPECT_EQ(display_label("__end__"), "End");
  EXPECT_EQ(display_label("plan"), "plan");
}

}  // namespace
}  // namespace qv::graph
