// quorvane.graph: state graphs built from Python callables, their compiled
// form, the event stream of a run, and the Send fan-out command.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "graph/checkpoint_durable.hpp"
#include "graph/graph.hpp"
#include "graph/json_state.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/wait.hpp"

namespace qv::py {

// The builder, present until the first compile (successful or not).
struct StateGraphObject {
  std::optional<graph::JsonGraph> builder;
};

// Durable checkpoint stores, shared by every graph and agent given them.
struct SqliteCheckpointerObject {
  std::shared_ptr<graph::DurableCheckpointer> inner;
  std::string path;
};
struct PostgresCheckpointerObject {
  std::shared_ptr<graph::DurableCheckpointer> inner;
  std::string target;  // what the DSN names, never its password
};

// A `checkpointer=` argument: a SqliteCheckpointer or PostgresCheckpointer
// (None is left to the caller). Throws the frame's wrong-class TypeError.
std::shared_ptr<graph::Checkpointer> checkpointer_from_py(PyObject* obj);

// The frozen graph and its checkpoint store; copies share both.
struct CompiledGraphObject {
  graph::JsonCompiledGraph inner;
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
template <>
ClassDef& class_def<SqliteCheckpointerObject>();
template <>
ClassDef& class_def<PostgresCheckpointerObject>();

// A returned state as a dict: an object as its dict, any other value wrapped
// under "value". Needs the lock.
Ref json_to_py_dict(const nlohmann::json& value);

}  // namespace qv::py
