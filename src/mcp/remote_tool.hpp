// One tool of an MCP server as a shared tool: its schema is the server's
// descriptor; a call is a tools/call request over the client that listed it.
#pragma once

#include "core/tool.hpp"
#include "mcp/client.hpp"

namespace qv::mcp {

class RemoteTool final : public core::Tool {
 public:
  RemoteTool(ToolDescriptor descriptor, ClientPtr client)
      : descriptor_(std::move(descriptor)), client_(std::move(client)) {}

  core::ToolSchema schema() const override {
    return {descriptor_.name, descriptor_.description.value_or(""), descriptor_.input_schema};
  }
  // The whole result unchanged; "isError": true fails with
  // "mcp tool '{}' failed: {}".
  asio::awaitable<Json> call(Json arguments) const override;

 private:
  ToolDescriptor descriptor_;
  ClientPtr client_;
};

// tools/call through `client`: the raw result; throws McpFailure.
asio::awaitable<Json> call_tool(Client& client, std::string name, Json arguments);

}  // namespace qv::mcp
