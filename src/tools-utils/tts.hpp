// The "tts_speak" tool: text to an audio file through an OpenAI-compatible
// speech endpoint. Files are written only beneath `output_dir`, and an
// existing file is replaced only when the path ends with the format's
// extension.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

struct TtsConfig {
  explicit TtsConfig(std::string key) : api_key(std::move(key)) {}
  TtsConfig& with_max_text_len(std::size_t n) {
    max_text_len = n;
    return *this;
  }

  std::string api_key;
  std::string base_url = "https://api.openai.com/v1";
  std::string model = "tts-1";
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::size_t max_text_len = 4096;  // bytes of UTF-8
  // The directory audio files are written beneath.
  std::string output_dir = ".";
};

class TtsAudioTool final : public core::Tool {
 public:
  // Throws Error::other("tts build: {}").
  explicit TtsAudioTool(TtsConfig config);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

  const TtsConfig& config() const noexcept { return *config_; }

 private:
  std::shared_ptr<const TtsConfig> config_;
  http::Client client_;
  std::filesystem::path root_;  // output_dir made canonical
};

}  // namespace qv::tools
