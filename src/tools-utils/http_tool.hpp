// What the HTTP-service tools share: their client (built once, at
// construction) and the reading of a reply under a size cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

// A reply body past this is refused while it is read, whatever the service.
inline constexpr std::size_t kToolBodyLimit = std::size_t{16} << 20;
// Audio and inline images are larger.
inline constexpr std::size_t kMediaBodyLimit = std::size_t{64} << 20;

// The client of one tool: `timeout` for each whole request, redirects
// followed (at most 10, http and https only), bodies capped at `body_limit`.
// Throws Error::other("{tool} build: {}").
http::Client build_tool_client(std::string_view tool, std::chrono::nanoseconds timeout, std::size_t body_limit,
                               std::optional<std::string> user_agent = std::nullopt);

// `base` without trailing '/' followed by `path`.
std::string endpoint(std::string_view base, std::string_view path);

// Sends `request`; a failure before the reply head throws
// Error::other("{step} send: {}").
asio::awaitable<http::StreamResponse> send_step(const http::Client& client, http::Request request,
                                                std::string_view step);
// Reads the rest of the body; a failure throws Error::other("{step} read body: {}")
// (or "{step}{what}: {}" with another `what`).
asio::awaitable<std::string> read_body_step(http::StreamResponse& reply, std::string_view step,
                                            std::string_view what = " read body");

struct ToolReply {
  int status = 0;
  std::string body;  // bytes as received
  bool ok() const noexcept { return status >= 200 && status <= 299; }
};

// POSTs `body` as compact JSON (with a bearer token when `bearer` is set)
// and reads the whole reply: "{step} send: {}" / "{step} read body: {}".
asio::awaitable<ToolReply> post_json(const http::Client& client, std::string url, const std::string* bearer,
                                     const nlohmann::json& body, std::string_view step);

}  // namespace qv::tools
