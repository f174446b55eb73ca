// What the two Bedrock chat models (InvokeModel and Converse) share: the
// configuration and the HTTP client, held behind one shared pointer that a
// call in flight keeps, and the two request steps both take.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "http/client.hpp"
#include "providers-bedrock/config.hpp"

namespace qv::providers::bedrock {

class BedrockChatBase : public core::ChatModel {
 public:
  std::string_view name() const noexcept override { return state_->config.model_id; }
  const BedrockChatConfig& config() const noexcept { return state_->config; }

  struct State {
    BedrockChatConfig config;
    http::Client client;
  };

 protected:
  // Builds the HTTP client; throws Error::provider("http build: {}").
  explicit BedrockChatBase(BedrockChatConfig config);

  // The request hook, then the signed POST of `body` to "/model/{id}{suffix}";
  // the whole reply as JSON (status errors in the plain form).
  static asio::awaitable<Json> post_json(const State& state, std::string_view suffix, const Json& body,
                                         BedrockTrace trace);
  // The request hook, then the signed POST; the 2xx reply with its event
  // stream unread (check_stream_status with `status_prefix`).
  static asio::awaitable<http::StreamResponse> open_stream(const State& state, std::string_view suffix,
                                                           const Json& body, BedrockTrace trace,
                                                           std::string_view status_prefix);

  std::shared_ptr<const State> state_;
};

}  // namespace qv::providers::bedrock
