#include "tools-utils/http_tool.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "http/url.hpp"
#include "json/writer.hpp"

namespace qv::tools {

http::Client build_tool_client(std::string_view tool, std::chrono::nanoseconds timeout, std::size_t body_limit,
                               std::optional<std::string> user_agent) {
  http::ClientConfig config;
  config.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  config.follow_redirects = true;
  config.max_redirects = 10;
  config.max_body_bytes = body_limit;
  config.user_agent = std::move(user_agent);
  try {
    return http::Client::create(std::move(config));
  } catch (const http::HttpError& e) {
    throw qv::Error::other(fmt::format("{} build: {}", tool, e.text()));
  }
}

std::string endpoint(std::string_view base, std::string_view path) {
  return http::join_url(http::strip_trailing_slashes(base), path);
}

asio::awaitable<http::StreamResponse> send_step(const http::Client& client, http::Request request,
                                                std::string_view step) {
  try {
    co_return co_await client.send_streaming(std::move(request));
  } catch (const http::HttpError& e) {
    throw qv::Error::other(fmt::format("{} send: {}", step, e.text()));
  }
}

asio::awaitable<std::string> read_body_step(http::StreamResponse& reply, std::string_view step,
                                            std::string_view what) {
  try {
    co_return co_await reply.read_all();
  } catch (const http::HttpError& e) {
    throw qv::Error::other(fmt::format("{}{}: {}", step, what, e.text()));
  }
}

asio::awaitable<ToolReply> post_json(const http::Client& client, std::string url, const std::string* bearer,
                                     const nlohmann::json& body, std::string_view step) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  if (bearer) req.headers.push_back({"authorization", "Bearer " + *bearer, true});
  req.headers.push_back({"content-type", "application/json"});
  req.body = json::dump_compact(body);
  auto reply = co_await send_step(client, std::move(req), step);
  ToolReply out;
  out.status = reply.status();
  out.body = co_await read_body_step(reply, step);
  co_return out;
}

}  // namespace qv::tools
