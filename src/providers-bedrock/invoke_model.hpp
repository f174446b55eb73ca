// BedrockChatModel: Anthropic models through InvokeModel (Anthropic Messages
// bodies) and InvokeModelWithResponseStream.
#pragma once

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
#include "providers-bedrock/chat_base.hpp"
#include "providers-bedrock/config.hpp"
#include "providers-bedrock/dialect_chat.hpp"
#include "providers-bedrock/event_stream.hpp"

namespace qv::providers::bedrock {

// The request body (keys sorted): anthropic_version, max_tokens, messages,
// stop_sequences, system, temperature, tools, top_p.
Json build_invoke_model_body(std::uint32_t default_max_tokens, const std::vector<core::Message>& messages,
                             const core::ChatOptions& options);

// One non-system message as an Anthropic message object.
Json to_anthropic_message(const core::Message& message);

// Marks the last block {"cache_control": {"type": "ephemeral"}} when it is
// an object; nothing for an empty list.
void add_cache_control(Json& blocks);

// Throws Error::provider("bedrock: missing content blocks") for a reply
// without a "content" array.
core::ChatResponse parse_invoke_model_reply(const Json& reply, std::string_view model_id);

// "end_turn"/"stop_sequence" Stop, "tool_use" ToolCalls, "max_tokens" Length,
// any other text Other.
core::FinishReason anthropic_stop_reason(std::string_view reason) noexcept;

// The state of one InvokeModelWithResponseStream reply, fed frame by frame.
class InvokeModelStreamState {
 public:
  explicit InvokeModelStreamState(std::string model_id) : model_id_(std::move(model_id)) {}

  // Appends the events of one frame. Throws Error::provider for a frame that
  // ends the stream (exception frame, undecodable chunk).
  void on_frame(const EventStreamFrame& frame, std::vector<core::ChatStreamEvent>& out);
  // One decoded Anthropic stream event.
  void on_event(const Json& event, std::vector<core::ChatStreamEvent>& out);
  core::ChatResponse finish();

 private:
  struct ToolInput {
    std::optional<std::uint64_t> index;
    std::string text;
  };
  std::string model_id_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  std::vector<ToolInput> inputs_;  // parallel to calls_
  core::TokenUsage usage_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  std::size_t streamed_ = 0;  // bytes of text and tool input gathered so far
};

// The operations of this dialect, for BedrockDialectChat.
struct InvokeModelDialect {
  using StreamState = InvokeModelStreamState;
  static constexpr DialectTexts texts{"/invoke", "bedrock invoke",
                                       "/invoke-with-response-stream", "bedrock stream",
                                       "bedrock stream "};
  static constexpr auto build_body = &build_invoke_model_body;
  static constexpr auto parse_reply = &parse_invoke_model_reply;
};

extern template class BedrockDialectChat<InvokeModelDialect>;
using BedrockChatModel = BedrockDialectChat<InvokeModelDialect>;

}  // namespace qv::providers::bedrock
