// quorvane.graph: state graphs built from Python callables, their compiled
// form, the event stream of a run, and the Send fan-out command.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "graph/graph.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/wait.hpp"

namespace qv::py {

// The builder, present until the first compile (successful or not).
struct StateGraphObject {
  std::optional<graph::StateGraph<nlohmann::json>> builder;
};

// The frozen graph and its own checkpoint store; copies share both.
struct CompiledGraphObject {
  graph::CompiledGraph<nlohmann::json> inner;
};

// The receiving end of one streamed run, behind a lock.
struct GraphStreamSlot;
struct GraphStreamObject {
  ProcessBound<GraphStreamSlot> rx;
};

// A fan-out command: the node to run and the Python override object, kept
// unconverted until a node returns the command.
struct SendObject {
  std::string goto_;
  Ref update;
};

template <>
ClassDef& class_def<StateGraphObject>();
template <>
ClassDef& class_def<CompiledGraphObject>();
template <>
ClassDef& class_def<GraphStreamObject>();
template <>
ClassDef& class_def<SendObject>();

// A returned state as a dict: an object as its dict, any other value wrapped
// under "value". Needs the lock.
Ref json_to_py_dict(const nlohmann::json& value);

}  // namespace qv::py
