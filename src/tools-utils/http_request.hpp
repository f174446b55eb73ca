// The "http_request" tool: one request of an allowed method to any URL the
// model names (http and https only), optionally limited to listed hosts.
// Redirects are followed here, not by the client, so each hop's scheme and
// host are checked again before it is requested.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

struct HttpRequestConfig {
  std::vector<std::string> allowed_hosts = {};  // empty: any host
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  std::set<std::string> allowed_methods = {"GET"};
};

inline constexpr int kHttpRequestMaxRedirects = 10;

class HttpRequestTool final : public core::Tool {
 public:
  // Throws Error::other("http build: {}").
  explicit HttpRequestTool(HttpRequestConfig config);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  // Refuses a URL whose scheme is not http(s) or whose host is not listed.
  void check_target(const std::string& url, const std::string& shown_url) const;

  HttpRequestConfig config_;
  http::Client client_;
};

}  // namespace qv::tools
