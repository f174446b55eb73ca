// Text drawings of a graph definition: a Mermaid flowchart and a plain listing.
// Both are rendered from an outline of nodes, plain edges and routing sources.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "graph/graph.hpp"

namespace qv::graph {

// Sets ordered by the names' UTF-8 bytes; pairs by from, then to.
struct GraphOutline {
  std::set<std::string> nodes;
  std::set<std::pair<std::string, std::string>> edges;
  std::set<std::string> conditional_sources;
};

template <class S>
GraphOutline graph_outline(const StateGraph<S>& graph) {
  GraphOutline out;
  for (const auto& [name, node] : graph.nodes) out.nodes.insert(name);
  for (const auto& [source, list] : graph.edges) {
    out.nodes.insert(source);
    for (const auto& edge : list) {
      if (const auto* target = std::get_if<std::string>(&edge)) {
        out.nodes.insert(*target);
        out.edges.emplace(source, *target);
      } else {
        out.conditional_sources.insert(source);
      }
    }
  }
  return out;
}

std::string render_state_graph_mermaid(const GraphOutline& outline);
std::string render_state_graph_ascii(const GraphOutline& outline);
// The name as a Mermaid identifier: [A-Za-z0-9_] kept, any other character
// becomes "_", and "n" goes in front of an empty or digit-led result.
std::string mermaid_node_id(std::string_view name);
// "Start" and "End" for the reserved names, the name itself otherwise.
std::string display_label(std::string_view name);

}  // namespace qv::graph
