// The "image_generate" tool: a prompt to an OpenAI-compatible image
// endpoint, answering with the images (URLs or inline base64) it returned.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

struct DalleConfig {
  explicit DalleConfig(std::string key) : api_key(std::move(key)) {}
  std::string api_key;
  std::string base_url = "https://api.openai.com/v1";
  std::string model = "dall-e-3";
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
};

class DalleImageTool final : public core::Tool {
 public:
  // Throws Error::other("dalle build: {}").
  explicit DalleImageTool(DalleConfig config);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  std::shared_ptr<const DalleConfig> config_;
  http::Client client_;
};

}  // namespace qv::tools
