#include "providers-bedrock/chat_base.hpp"

#include "http/service.hpp"

namespace qv::providers::bedrock {

BedrockChatBase::BedrockChatBase(BedrockChatConfig config) {
  http::Client client = http::build_service_client(config.timeout);
  state_ = std::make_shared<const State>(State{std::move(config), std::move(client)});
}

asio::awaitable<Json> BedrockChatBase::post_json(const State& state, std::string_view suffix, const Json& body,
                                                 BedrockTrace trace) {
  co_await http::call_request_hook(state.config.on_request, state.config.model_id, body);
  const BedrockTarget target = target_of(state.config);
  co_return co_await bedrock_signed_post(state.client, target, suffix, body, "", trace);
}

asio::awaitable<http::StreamResponse> BedrockChatBase::open_stream(const State& state, std::string_view suffix,
                                                                   const Json& body, BedrockTrace trace,
                                                                   std::string_view status_prefix) {
  co_await http::call_request_hook(state.config.on_request, state.config.model_id, body);
  const BedrockTarget target = target_of(state.config);
  http::StreamResponse reply = co_await bedrock_signed_send(state.client, target, suffix, body, trace);
  co_await check_stream_status(reply, status_prefix, secrets_of(target));
  co_return reply;
}

}  // namespace qv::providers::bedrock
