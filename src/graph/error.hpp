// The one failure value of the state-graph engine. Thrown as a C++ exception by
// every engine operation; what() is the display text that finally reaches people.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace qv::graph {

enum class GraphErrorKind : std::uint8_t {
  UnknownNode,
  EntryPointNotSet,
  NodePanicked,
  Interrupted,
  Cancelled,
  CheckpointError,
  Serialization,
  MsgpackEncode,
  MsgpackDecode,
  Core,
  Other,
};

class GraphError : public std::exception {
 public:
  static GraphError unknown_node(std::string name) { return {GraphErrorKind::UnknownNode, std::move(name)}; }
  static GraphError entry_point_not_set() { return {GraphErrorKind::EntryPointNotSet, {}}; }
  // `failure` is the description of how the task ended abnormally.
  static GraphError node_panicked(std::string node, const std::string& message);
  static GraphError interrupted(std::string node) { return {GraphErrorKind::Interrupted, std::move(node)}; }
  static GraphError cancelled() { return {GraphErrorKind::Cancelled, {}}; }
  static GraphError checkpoint(std::string message) { return {GraphErrorKind::CheckpointError, std::move(message)}; }
  // The JSON conversion's own message.
  static GraphError serialization(std::string message) { return {GraphErrorKind::Serialization, std::move(message)}; }
  // The MessagePack encoder's / decoder's own message.
  static GraphError msgpack_encode(std::string message) { return {GraphErrorKind::MsgpackEncode, std::move(message)}; }
  static GraphError msgpack_decode(std::string message) { return {GraphErrorKind::MsgpackDecode, std::move(message)}; }
  static GraphError core(qv::Error error);
  static GraphError other(std::string message) { return {GraphErrorKind::Other, std::move(message)}; }

  GraphErrorKind kind() const noexcept { return kind_; }
  // The payload text: node name, message or wrapped error's text; empty for
  // the variants without one.
  const std::string& detail() const noexcept { return detail_; }
  // The wrapped shared error of a Core error.
  const std::optional<qv::Error>& core_error() const noexcept { return core_; }

  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

 private:
  GraphError(GraphErrorKind kind, std::string detail);

  GraphErrorKind kind_;
  std::string detail_;
  std::optional<qv::Error> core_;
  std::string display_;
};

}  // namespace qv::graph
