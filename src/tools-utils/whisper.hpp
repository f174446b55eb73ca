// The "whisper_transcribe" tool: one audio file from beneath a root directory
// uploaded to an OpenAI-compatible transcription endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"
#include "http/client.hpp"

namespace qv::tools {

namespace asio = boost::asio;

struct WhisperConfig {
  std::string api_key;
  std::string base_url = "https://api.openai.com/v1";
  std::string model = "whisper-1";
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::uint64_t max_file_size_bytes = 26214400;
  // The model's `audio_path` resolves beneath this directory: a model may
  // not upload any file of the host.
  std::string sandbox_root = ".";
};

// The upload's content type by the file name's last extension.
std::string_view audio_content_type(std::string_view file_name);

// The file name as a quoted-string of a Content-Disposition header: quotes
// and backslashes escaped, line breaks as %0D / %0A.
std::string disposition_filename(std::string_view name);

class WhisperTranscribeTool final : public core::Tool {
 public:
  // Throws Error::other("whisper build: {}"), also for a root that is not
  // an existing directory.
  explicit WhisperTranscribeTool(WhisperConfig config);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  std::shared_ptr<const WhisperConfig> config_;
  http::Client client_;
  std::filesystem::path root_;
};

}  // namespace qv::tools
