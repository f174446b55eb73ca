#include "graph/diagram.hpp"

#include <fmt/format.h>

namespace qv::graph {

namespace {

bool ascii_ident(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the UTF-8 sequence starting with `lead`; a stray byte counts as one
// character so that malformed text still maps one "_" per unit.
std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string mermaid_node_id(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (ascii_ident(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = utf8_len(c);
    std::size_t j = i + 1;
    while (j < name.size() && j < i + len && (static_cast<unsigned char>(name[j]) & 0xC0) == 0x80) ++j;
    out.push_back('_');
    i = j;
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), 'n');
  return out;
}

std::string display_label(std::string_view name) {
  if (name == START) return "Start";
  if (name == END) return "End";
  return std::string(name);
}

std::string render_state_graph_mermaid(const GraphOutline& outline) {
  std::string out = "graph TD\n";
  for (const auto& name : outline.nodes) {
    const std::string id = mermaid_node_id(name);
    if (name == END) {
      out += fmt::format("    {}(((End)))\n", id);
    } else if (name == START) {
      out += fmt::format("    {}(({}))\n", id, display_label(name));
    } else {
      out += fmt::format("    {}[{}]\n", id, name);
    }
  }
  for (const auto& [from, to] : outline.edges) {
    out += fmt::format("    {} --> {}\n", mermaid_node_id(from), mermaid_node_id(to));
  }
  for (const auto& name : outline.conditional_sources) {
    const std::string id = mermaid_node_id(name);
    const std::string q = id + "_q";
    out += fmt::format("    {}{{?}}\n", q);
    out += fmt::format("    {} -.-> {}\n", id, q);
  }
  return out;
}

std::string render_state_graph_ascii(const GraphOutline& outline) {
  std::string out = "quorvane StateGraph\n";
  out += fmt::format("  nodes ({}):\n", outline.nodes.size());
  for (const auto& name : outline.nodes) out += fmt::format("    - {}\n", display_label(name));
  out += "  edges:\n";
  for (const auto& [from, to] : outline.edges) {
    out += fmt::format("    {} -> {}\n", display_label(from), display_label(to));
  }
  for (const auto& name : outline.conditional_sources) {
    out += fmt::format("    {} -> ? (conditional)\n", display_label(name));
  }
  return out;
}

}  // namespace qv::graph
