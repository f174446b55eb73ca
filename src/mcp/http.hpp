// The streamable-HTTP transport: every message is one POST to the endpoint;
// the reply body is JSON or an event stream decoded while it arrives, every
// message in it routed. The latest Mcp-Session-Id is echoed on each POST.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/client.hpp"

namespace qv::mcp {

// Largest reply body read into memory.
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Throws qv::Error ("other: ..." around the McpError).
asio::awaitable<ClientPtr> connect_http(std::string url, HeaderPairs headers, std::uint64_t timeout_s);

// An event-stream body decoded whole: the first event's JSON value, or none.
// Throws McpFailure (protocol). For tests and tools that read saved bodies.
std::optional<Json> decode_sse_body(std::string_view body);

}  // namespace qv::mcp
