// A tool that posts the model's message to one incoming-webhook URL fixed at
// construction (Slack, Discord or any JSON endpoint).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

enum class WebhookPreset : std::uint8_t { Slack, Discord, Generic };

struct WebhookConfig {
  std::string url;
  std::string name;
  std::string description;
  WebhookPreset preset = WebhookPreset::Generic;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};

// At most 512 bytes of `text` (never splitting a character), "..." after a cut.
std::string truncate_body(std::string_view text);

class WebhookTool final : public core::Tool {
 public:
  // Throws Error::other("webhook build: {}").
  explicit WebhookTool(WebhookConfig config);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  std::shared_ptr<const WebhookConfig> config_;
  http::Client client_;
};

}  // namespace qv::tools
