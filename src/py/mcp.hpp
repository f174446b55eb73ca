// quorvane.mcp: McpClient (a connected MCP session), McpTool (one remote tool
// as a shared tool) and McpServer (Python tools, resources and prompts served
// over standard input and output).
#pragma once

#include "core/tool.hpp"
#include "mcp/client.hpp"
#include "mcp/server.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct McpClientObject {
  mcp::ClientPtr client;
};
struct McpToolObject {
  core::ToolPtr tool;
};
struct McpServerObject {
  mcp::McpServerCore core;
};

template <>
ClassDef& class_def<McpClientObject>();
template <>
ClassDef& class_def<McpToolObject>();
template <>
ClassDef& class_def<McpServerObject>();

}  // namespace qv::py
