// The "web_fetch" tool: one http or https page as plain text, capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

struct WebFetchConfig {
  std::string user_agent = "quorvane-web-fetch/0.1";
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::size_t default_max_chars = 16384;  // bytes of the returned text; 0: no cap
  bool strip_boilerplate = true;
};

class WebFetchTool final : public core::Tool {
 public:
  // Throws Error::other("web_fetch build: {}"), also for a user agent that
  // is no valid header value.
  explicit WebFetchTool(WebFetchConfig config);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  std::shared_ptr<const WebFetchConfig> config_;
  http::Client client_;
};

}  // namespace qv::tools
