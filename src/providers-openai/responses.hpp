// Responses API client (POST {base_url}/responses): whole answers only.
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

namespace qv::providers::openai {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct OpenAiResponsesConfig {
  std::string api_key;
  std::string base_url;  // "/responses" is appended as is
  std::string model;
  std::optional<std::string> organization;
  std::optional<std::string> instructions;          // sent as "instructions"
  std::optional<std::string> previous_response_id;  // sent as "previous_response_id"
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  http::OnRequestHook on_request;
};

// The "input" items of one message, in order: a message item (role and
// content entries), or a "function_call_output" item for a tool message.
// An assistant message's tool calls follow as "function_call" items, so a
// tool result always finds the call it answers; the message item itself is
// left out when such a message has no content.
std::vector<Json> responses_input_items(const core::Message& message);

Json build_responses_body(const OpenAiResponsesConfig& config, const std::vector<core::Message>& messages,
                          const core::ChatOptions& options);

// Throws Error::provider("responses: missing output").
core::ChatResponse parse_responses_reply(const Json& reply, std::string_view model);

class OpenAiResponsesChatModel final : public ServiceChatModel<OpenAiResponsesChatModel, OpenAiResponsesConfig> {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  // Always fails: this client answers whole responses only.
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;
};

}  // namespace qv::providers::openai
