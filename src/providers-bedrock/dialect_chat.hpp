// Internal: a Bedrock chat model over one wire dialect. `D` gives the request
// body, the reply parser, the stream state and the operation's paths and
// trace labels; the two chat models differ only there.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "providers-bedrock/chat_base.hpp"
#include "providers-bedrock/frame_stream.hpp"

namespace qv::providers::bedrock {

// The operation paths (after "/model/{id}") and the trace and status texts.
struct DialectTexts {
  std::string_view invoke_path, invoke_trace, stream_path, stream_trace, stream_status_prefix;
};

template <class D>
class BedrockDialectChat final : public BedrockChatBase {
 public:
  // Builds the HTTP client; throws Error::provider("http build: {}").
  static std::shared_ptr<BedrockDialectChat> create(BedrockChatConfig config);

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

 private:
  using BedrockChatBase::BedrockChatBase;  // built through create only
};

// The member definitions; included by the one source that instantiates each
// dialect.
template <class D>
std::shared_ptr<BedrockDialectChat<D>> BedrockDialectChat<D>::create(BedrockChatConfig config) {
  return std::shared_ptr<BedrockDialectChat>(new BedrockDialectChat(std::move(config)));
}

template <class D>
asio::awaitable<core::ChatResponse> BedrockDialectChat<D>::invoke(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) const {
  auto state = state_;
  const Json body = D::build_body(state->config.max_tokens, messages, options);
  const BedrockTrace trace{D::texts.invoke_trace, true};
  const Json reply = co_await post_json(*state, D::texts.invoke_path, body, trace);
  co_return D::parse_reply(reply, state->config.model_id);
}

template <class D>
asio::awaitable<core::ChatStreamPtr> BedrockDialectChat<D>::stream(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) const {
  auto state = state_;
  const Json body = D::build_body(state->config.max_tokens, messages, options);
  const BedrockTrace trace{D::texts.stream_trace, false};
  http::StreamResponse reply = co_await open_stream(*state, D::texts.stream_path, body, trace,
                                                    D::texts.stream_status_prefix);
  using State = typename D::StreamState;
  co_return std::make_unique<detail::FrameChatStream<State>>(std::move(reply), State(state->config.model_id));
}

}  // namespace qv::providers::bedrock
