#include "graph/error.hpp"

#include <fmt/format.h>

namespace qv::graph {

namespace {

std::string render(GraphErrorKind kind, const std::string& detail) {
  switch (kind) {
    case GraphErrorKind::UnknownNode: return fmt::format("unknown node `{}`", detail);
    case GraphErrorKind::EntryPointNotSet: return "entry point not set";
    case GraphErrorKind::NodePanicked: return fmt::format("node `{}` panicked", detail);
    case GraphErrorKind::Interrupted: return fmt::format("interrupted at node `{}`", detail);
    case GraphErrorKind::Cancelled: return "cancelled";
    case GraphErrorKind::CheckpointError: return "checkpoint error: " + detail;
    case GraphErrorKind::Serialization: return "serialization: " + detail;
    case GraphErrorKind::MsgpackEncode: return "msgpack-encode: " + detail;
    case GraphErrorKind::MsgpackDecode: return "msgpack-decode: " + detail;
    case GraphErrorKind::Core:
    case GraphErrorKind::Other: return detail;
  }
  return detail;
}

}  // namespace

GraphError::GraphError(GraphErrorKind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), display_(render(kind_, detail_)) {}

GraphError GraphError::node_panicked(std::string node, const std::string& message) {
  GraphError e{GraphErrorKind::NodePanicked, std::move(node)};
  e.display_ += fmt::format(" with message \"{}\"", message);
  return e;
}

GraphError GraphError::core(qv::Error error) {
  GraphError e{GraphErrorKind::Core, error.display()};
  e.core_ = std::move(error);
  return e;
}

}  // namespace qv::graph
