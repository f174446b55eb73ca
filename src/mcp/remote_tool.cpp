#include "mcp/remote_tool.hpp"

#include <fmt/format.h>

namespace qv::mcp {

asio::awaitable<Json> call_tool(Client& client, std::string name, Json arguments) {
  Json params = Json::object();
  params["name"] = std::move(name);
  params["arguments"] = std::move(arguments);
  auto req = client.request("tools/call", std::move(params));
  co_return co_await std::move(req);
}

asio::awaitable<Json> RemoteTool::call(Json arguments) const {
  Json result;
  try {
    auto op = call_tool(*client_, descriptor_.name, std::move(arguments));
    result = co_await std::move(op);
  } catch (const McpFailure& f) {
    throw f.error.to_error();
  }
  if (result.is_object() && !result.empty()) {
    auto flag = result.find("isError");
    if (flag != result.end() && flag->is_boolean() && flag->get<bool>()) {
      std::string message = "MCP tool reported isError=true";
      auto content = result.find("content");
      if (content != result.end() && content->is_array() && !content->empty() && (*content)[0].is_object()) {
        auto text = (*content)[0].find("text");
        if (text != (*content)[0].end() && text->is_string()) message = text->get<std::string>();
      }
      throw Error::other(fmt::format("mcp tool '{}' failed: {}", descriptor_.name, message));
    }
  }
  co_return result;
}

}  // namespace qv::mcp
