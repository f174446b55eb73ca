// The one converter of Python chat-model objects to their native model.
// Every class whose objects stand for a chat model has one row in its
// ordered table (model_arg.cpp); areas that take a model argument call
// model_from_py and never test classes themselves.
#pragma once

#include <vector>

#include "core/model.hpp"
#include "core/tool.hpp"
#include "py/frame/python.hpp"

namespace qv::py {

// The shared model `obj` holds (the same handle, not a copy; for a provider
// on which with_retry / with_rate_limit ran, the wrapped one). Classes are
// tried in the table's order, subclasses included; a borrow conflict raises
// the borrow error; any other object raises ValueError "model must be ...".
// Needs the lock and never releases it.
core::ChatModelPtr model_from_py(PyObject* obj);

// The refusal of tools_from_py_list; ReactAgent names a longer list.
inline constexpr const char* kToolsRefused =
    "tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, DuckDuckGoSearchTool, "
    "CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, or McpTool";

// The shared tools the objects of `list` hold (the same tools, not copies),
// in list order; items appended while converting are not taken. The first
// object of no tool class raises ValueError `refused` and nothing is kept.
// An McpTool whose name another tool of the list has too raises ValueError
// "tool name `{}` is used by more than one tool".
// Needs the lock and never releases it.
std::vector<core::ToolPtr> tools_from_py_list(PyObject* list, const char* refused = kToolsRefused);

}  // namespace qv::py
