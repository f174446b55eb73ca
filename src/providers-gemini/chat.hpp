// Gemini chat client in API-key mode (generativelanguage endpoints, key in
// the "x-goog-api-key" header) or Vertex mode (project and location in the
// path, bearer access token).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "http/client.hpp"
#include "http/service.hpp"
#include "providers-common/service_client.hpp"

namespace qv::providers::gemini {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct GeminiVertexConfig {
  std::string project;
  std::string location;
  std::string access_token;  // bearer token; sensitive
};

struct GeminiChatConfig {
  std::string api_key;   // API-key mode only; sensitive
  std::string base_url;  // trailing '/' ignored
  std::string model;
  std::optional<GeminiVertexConfig> vertex;  // set: Vertex mode
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  http::OnRequestHook on_request;
};

inline constexpr std::string_view kGenerateMethod = "generateContent";
inline constexpr std::string_view kStreamMethod = "streamGenerateContent?alt=sse";

// The endpoint of `method` (one of the two above). Project, location and
// model are percent-encoded as path segments.
std::string gemini_chat_url(const GeminiChatConfig& config, std::string_view method);
// The request headers: the key or the bearer token, both sensitive.
http::Headers gemini_chat_headers(const GeminiChatConfig& config);

Json build_gemini_chat_body(const std::vector<core::Message>& messages, const core::ChatOptions& options);

// Throws Error::provider("gemini: no candidates").
core::ChatResponse parse_gemini_reply(const Json& reply, std::string_view model);

// The running state of one stream. Throws Error::provider for a chunk that
// carries an error of the service: the stream ends as a failure.
class GeminiStreamState : public StreamStateBase {
 public:
  using StreamStateBase::StreamStateBase;

  void on_chunk(const Json& chunk, std::vector<core::ChatStreamEvent>& out);
  core::ChatResponse finish();
};

class GeminiChatModel final : public ServiceChatModel<GeminiChatModel, GeminiChatConfig> {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

  // `method` is kGenerateMethod or kStreamMethod.
  asio::awaitable<http::StreamResponse> send(std::string_view method, const Json& body) const;
};

}  // namespace qv::providers::gemini
