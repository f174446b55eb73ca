// The MCP server: what it exposes (tools, resources, prompts, its name and
// version), the answer to one JSON-RPC message, and the line loop over a
// pair of file descriptors.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"
#include "mcp/message.hpp"

namespace qv::mcp {

namespace asio = boost::asio;

// The resource's text, or an error text.
using ResourceReader = std::shared_ptr<std::function<std::variant<std::string, std::string>()>>;
using PromptPairs = std::vector<std::pair<std::string, std::string>>;
// (role, text) pairs, or an error text.
using PromptRenderer = std::shared_ptr<std::function<std::variant<PromptPairs, std::string>(const Json&)>>;

struct McpResource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;
  ResourceReader reader;
};

struct McpPromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct McpPrompt {
  std::string name;
  std::string description;
  std::vector<McpPromptArgument> arguments;
  PromptRenderer renderer;
};

struct McpServerCore {
  std::vector<core::ToolPtr> tools;
  std::vector<McpResource> resources;
  std::vector<McpPrompt> prompts;
  std::string server_name = "quorvane-mcp-server";
  std::string server_version = "0.1.0";
};

Json initialize_result(const McpServerCore& core);
Json tools_list_result(const McpServerCore& core);
Json prompts_list_result(const McpServerCore& core);
Json resources_list_result(const McpServerCore& core);

// The reply to one message, or none (a notification, or not an object).
asio::awaitable<std::optional<Json>> dispatch(const McpServerCore& core, const Json& message);

// The reply line (without its line feed) to one input line, or none.
asio::awaitable<std::optional<std::string>> handle_line(const McpServerCore& core, std::string_view line);

// Largest input line; a longer one is answered with a parse error.
inline constexpr std::size_t kMaxServerLine = std::size_t{64} << 20;

// An input or output failure that ended the loop; what() is its own text.
class ServeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Serves lines from `in_fd`, replies to `out_fd`, until the input ends.
// Throws ServeFailure ("stream did not contain valid UTF-8" for undecodable
// input, the OS's description for a failed read or write).
asio::awaitable<void> serve_stdio_loop(McpServerCore core, int in_fd, int out_fd);

}  // namespace qv::mcp
