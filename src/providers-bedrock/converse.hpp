// BedrockConverseChatModel: the model-neutral Converse and ConverseStream
// operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "http/client.hpp"
#include "providers-bedrock/chat_base.hpp"
#include "providers-bedrock/config.hpp"
#include "providers-bedrock/dialect_chat.hpp"
#include "providers-bedrock/event_stream.hpp"

namespace qv::providers::bedrock {

// The Converse request body (keys sorted): inferenceConfig, messages, system,
// toolConfig. Base64 images become image blocks; an image Converse cannot
// carry (a URL, or a media type other than png, jpeg, gif, webp) throws
// Error::invalid_input rather than being dropped.
Json build_converse_body(std::uint32_t default_max_tokens, const std::vector<core::Message>& messages,
                         const core::ChatOptions& options);

// Throws Error::provider("converse: missing output") or
// ("converse: missing output.message").
core::ChatResponse parse_converse_reply(const Json& reply, std::string_view model_id);

// "end_turn"/"stop_sequence" Stop, "max_tokens" Length, "tool_use"
// ToolCalls, "content_filtered" ContentFilter, any other text Other.
core::FinishReason converse_stop_reason(std::string_view reason) noexcept;

// The state of one ConverseStream reply, fed frame by frame.
class ConverseStreamState {
 public:
  explicit ConverseStreamState(std::string model_id) : model_id_(std::move(model_id)) {}

  // Throws Error::provider for an exception frame or a payload that is not JSON.
  void on_frame(const EventStreamFrame& frame, std::vector<core::ChatStreamEvent>& out);
  void on_event(std::string_view event_type, const Json& payload, std::vector<core::ChatStreamEvent>& out);
  core::ChatResponse finish();

 private:
  std::string model_id_;
  std::string text_;
  std::map<std::uint64_t, core::ToolCall> calls_;
  std::map<std::uint64_t, std::string> inputs_;
  std::uint64_t last_delta_index_ = 0;
  core::TokenUsage usage_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  std::size_t streamed_ = 0;  // bytes of text and tool input gathered so far
};

// The operations of this dialect, for BedrockDialectChat.
struct ConverseDialect {
  using StreamState = ConverseStreamState;
  static constexpr DialectTexts texts{"/converse", "bedrock converse invoke",
                                       "/converse-stream", "bedrock converse stream",
                                       "bedrock converse stream "};
  static constexpr auto build_body = &build_converse_body;
  static constexpr auto parse_reply = &parse_converse_reply;
};

extern template class BedrockDialectChat<ConverseDialect>;
using BedrockConverseChatModel = BedrockDialectChat<ConverseDialect>;

}  // namespace qv::providers::bedrock
