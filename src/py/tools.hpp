// quorvane.tools: one Python class per built-in tool or tool wrapper, each
// object the owner of one shared handle to its native tool, and `tool()`,
// which derives a function tool from an annotated Python function.
#pragma once

#include <memory>

#include "agents/react.hpp"
#include "core/tool.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

// The Python object of a tool class: one shared handle to the native tool.
template <class Native>
struct ToolObject {
  std::shared_ptr<Native> tool;
};

// The object's native tool as a shared Tool handle (the same tool, not a
// copy), for any object of the classes of quorvane.tools; ValueError
// "expected a quorvane.tools tool (FunctionTool, BraveSearchTool, ...)".
core::ToolPtr tool_from_py(PyObject* obj);

// The classes of quorvane.tools, in the submodule's order.
const std::vector<ClassDef& (*)()>& tool_classes();

PyMethodDef* tool_function_def();

// The engine of a ReactAgent object, for SubagentTool; defined with the
// agent classes. Raises the wrong-class TypeError for any other object.
agents::ReactAgentPtr react_agent_from_py(PyObject* obj);

}  // namespace qv::py
