// The stdio transport: an MCP server as a child process, one JSON-RPC
// message per line on its standard input and output; its standard error is
// forwarded line by line to tracing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/client.hpp"

namespace qv::mcp {

// Largest line read from a child; longer ones are skipped with a warning.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// The names of the host's environment a child gets; LC_* too.
const std::vector<std::string>& inherited_env_names();

// The child's environment: the allowlisted part of this process's, then
// `extra` (replacing a name already there).
std::vector<std::pair<std::string, std::string>> child_env(const std::vector<std::pair<std::string, std::string>>& extra);

// Starts `program`, runs the handshake (30 s), then applies `timeout_s`.
// Throws qv::Error ("other: ..." around the McpError).
asio::awaitable<ClientPtr> connect_stdio(std::string program, std::vector<std::string> args, std::uint64_t timeout_s,
                                         std::vector<std::pair<std::string, std::string>> env);

namespace testing {
// Writes to a child that waited for the writer's lock under a timer.
std::uint64_t timed_lock_waits() noexcept;
}  // namespace testing

}  // namespace qv::mcp
