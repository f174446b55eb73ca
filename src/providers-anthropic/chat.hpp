// Anthropic Messages client (POST {base_url}/messages).
#pragma once

#include <chrono>
#include <cstdint>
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

namespace qv::providers::anthropic {

namespace asio = boost::asio;
using Json = nlohmann::json;

// The tool that carries a structured answer when a JSON schema is asked for.
inline constexpr std::string_view kSubmitToolName = "quorvane__submit_response";
inline constexpr std::string_view kSubmitToolDescription =
    "Submit your final response. Always call this \xe2\x80\x94 never reply with plain text.";

struct AnthropicChatConfig {
  std::string api_key;  // "x-api-key"; never logged, traced or shown
  std::string base_url;  // "/messages" is appended as is
  std::string model;
  std::string anthropic_version;  // "anthropic-version" header
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::uint32_t max_tokens = 4096;  // sent when the call's options carry none
  std::optional<std::uint32_t> thinking_budget;
  http::OnRequestHook on_request;
};

// Text blocks of the system messages (an empty text gives no block).
Json anthropic_system_blocks(const std::vector<const core::Message*>& system);
// One entry of "messages" for a non-system message.
Json anthropic_message_to_json(const core::Message& message);
// Adds the ephemeral cache mark to the last block.
void mark_last_block_cached(Json& blocks);

Json build_anthropic_body(const AnthropicChatConfig& config, const std::vector<core::Message>& messages,
                          const core::ChatOptions& options, bool stream);

// Throws Error::provider("missing content blocks").
core::ChatResponse parse_anthropic_reply(const Json& reply, std::string_view model);

// The running state of one stream. Throws Error::provider for an error event
// of the service: it ends the stream as a failure, not as a success.
class AnthropicStreamState : public StreamStateBase {
 public:
  using StreamStateBase::StreamStateBase;

  void on_event(const Json& event, std::vector<core::ChatStreamEvent>& out);
  core::ChatResponse finish();

 private:
  std::vector<std::string> args_;           // the arguments text of each call
  std::vector<std::uint64_t> block_index_;  // the content block of each call
};

class AnthropicChatModel final : public ServiceChatModel<AnthropicChatModel, AnthropicChatConfig> {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

  asio::awaitable<http::StreamResponse> send(const Json& body) const;
};

}  // namespace qv::providers::anthropic
