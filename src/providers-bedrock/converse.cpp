#include "providers-bedrock/converse.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "http/body_text.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "providers-bedrock/dialect_chat.hpp"
#include "providers-bedrock/frame_stream.hpp"

namespace qv::providers::bedrock {
namespace {

using core::ChatStreamEvent;
using core::Message;
using core::Role;

std::uint64_t index_at(const Json& obj, std::string_view key) { return index_u64(member(obj, key)).value_or(0); }

// The counts of a "usage" object, in the reply and in the stream's metadata.
core::TokenUsage converse_usage(const Json& usage) {
  core::TokenUsage u;
  u.prompt = count_u32(member(usage, "inputTokens"));
  u.completion = count_u32(member(usage, "outputTokens"));
  u.total = count_u32(member(usage, "totalTokens"));
  return u;
}

// Converse takes image bytes (base64 in JSON) in these formats only.
Json image_block(const core::ImageSource& source) {
  if (source.as_url() != nullptr) {
    throw Error::invalid_input("Converse cannot fetch image URLs; pass the image as base64 data");
  }
  const auto& b64 = *source.as_base64();
  std::string type = b64.media_type;
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string format;
  if (type == "image/png") {
    format = "png";
  } else if (type == "image/jpeg" || type == "image/jpg") {
    format = "jpeg";
  } else if (type == "image/gif") {
    format = "gif";
  } else if (type == "image/webp") {
    format = "webp";
  } else {
    throw Error::invalid_input(
        fmt::format("Converse takes png, jpeg, gif or webp images, not media type `{}`", b64.media_type));
  }
  return Json{{"image", {{"format", format}, {"source", {{"bytes", b64.data}}}}}};
}

// Text and image blocks of a message in part order (empty texts left out),
// or one block with the joined text when it has no image.
void content_blocks(const Message& m, Json& blocks) {
  bool any_image = false;
  for (const auto& part : m.content) any_image = any_image || part.as_image() != nullptr;
  if (!any_image) {
    std::string text = core::message_text(m);
    if (!text.empty()) blocks.push_back(Json{{"text", std::move(text)}});
    return;
  }
  for (const auto& part : m.content) {
    if (const auto* t = part.as_text()) {
      if (!t->text.empty()) blocks.push_back(Json{{"text", t->text}});
    } else {
      blocks.push_back(image_block(part.as_image()->source));
    }
  }
}

}  // namespace

core::FinishReason converse_stop_reason(std::string_view reason) noexcept {
  if (reason == "end_turn" || reason == "stop_sequence") return core::FinishReason::Stop;
  if (reason == "max_tokens") return core::FinishReason::Length;
  if (reason == "tool_use") return core::FinishReason::ToolCalls;
  if (reason == "content_filtered") return core::FinishReason::ContentFilter;
  return core::FinishReason::Other;
}

Json build_converse_body(std::uint32_t default_max_tokens, const std::vector<Message>& messages,
                         const core::ChatOptions& options) {
  Json body = Json::object();
  Json msgs = Json::array();
  std::optional<Json> system;
  for (const auto& m : messages) {
    if (m.role == Role::System) {
      if (!system) system = Json::array();
      if (std::string text = core::message_text(m); !text.empty()) system->push_back(Json{{"text", std::move(text)}});
      continue;
    }
    Json blocks = Json::array();
    if (m.role == Role::Tool) {
      // The text always, then any images the tool returned.
      Json result_content = Json::array({Json{{"text", core::message_text(m)}}});
      for (const auto& part : m.content) {
        if (const auto* img = part.as_image()) result_content.push_back(image_block(img->source));
      }
      blocks.push_back(
          Json{{"toolResult", {{"content", std::move(result_content)}, {"toolUseId", m.tool_call_id.value_or("")}}}});
    } else {
      content_blocks(m, blocks);
      for (const auto& call : m.tool_calls) {
        blocks.push_back(
            Json{{"toolUse", {{"input", call.arguments}, {"name", call.name}, {"toolUseId", call.id}}}});
      }
    }
    msgs.push_back(Json{{"content", std::move(blocks)}, {"role", m.role == Role::Assistant ? "assistant" : "user"}});
  }

  Json inference = Json::object();
  inference["maxTokens"] = options.max_tokens.value_or(default_max_tokens);
  if (options.temperature) inference["temperature"] = json::f32_value(*options.temperature);
  if (options.top_p) inference["topP"] = json::f32_value(*options.top_p);
  if (options.stop) inference["stopSequences"] = *options.stop;
  body["inferenceConfig"] = std::move(inference);
  body["messages"] = std::move(msgs);
  if (system) body["system"] = std::move(*system);
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : options.tools) {
      tools.push_back(Json{{"toolSpec",
                            {{"description", t.description}, {"inputSchema", {{"json", t.parameters}}}, {"name", t.name}}}});
    }
    body["toolConfig"] = Json{{"tools", std::move(tools)}};
  }
  return body;
}

core::ChatResponse parse_converse_reply(const Json& reply, std::string_view model_id) {
  const Json* output = member(reply, "output");
  if (output == nullptr) throw Error::provider("converse: missing output");
  const Json* message = member(*output, "message");
  if (message == nullptr) throw Error::provider("converse: missing output.message");

  std::string text;
  std::vector<core::ToolCall> calls;
  if (const Json* content = member(*message, "content"); content != nullptr && content->is_array()) {
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      if (const std::string* t = string_at(block, "text")) {
        text += *t;
        continue;
      }
      const Json* use = member(block, "toolUse");
      if (use == nullptr) continue;
      const Json* input = member(*use, "input");
      calls.push_back({string_or_empty(*use, "toolUseId"), string_or_empty(*use, "name"),
                       input != nullptr ? *input : Json(nullptr)});
    }
  }

  core::FinishReason finish = core::FinishReason::Stop;
  if (const std::string* reason = string_at(reply, "stopReason")) finish = converse_stop_reason(*reason);
  core::TokenUsage usage;
  if (const Json* u = member(reply, "usage"); u != nullptr && u->is_object()) usage = converse_usage(*u);
  return assistant_response(std::move(text), std::move(calls), std::string(model_id), usage, finish);
}

// ---------------------------------------------------------------------------
// Streaming

void ConverseStreamState::on_frame(const EventStreamFrame& frame, std::vector<ChatStreamEvent>& out) {
  const std::string* et = frame.header(":event-type");
  const std::string event_type = et != nullptr ? *et : std::string();
  if (const std::string* mt = frame.header(":message-type"); mt != nullptr && *mt == "exception") {
    throw Error::provider(
        fmt::format("bedrock converse stream {}: {}", event_type, http::utf8_lossy(frame.payload)));
  }
  Json payload;
  try {
    payload = json::parse(frame.payload);
  } catch (const json::JsonError& e) {
    throw Error::provider(fmt::format("converse event json ({}): {}", event_type, e.what()));
  }
  if (!payload.is_object()) return;
  on_event(event_type, payload, out);
}

void ConverseStreamState::on_event(std::string_view event_type, const Json& payload,
                                   std::vector<ChatStreamEvent>& out) {
  if (event_type == "contentBlockStart") {
    const std::uint64_t index = index_at(payload, "contentBlockIndex");
    const Json* use = json::pointer_get(payload, "/start/toolUse");
    if (use == nullptr) return;
    core::ToolCall call{string_or_empty(*use, "toolUseId"), string_or_empty(*use, "name"), Json(nullptr)};
    out.push_back(ChatStreamEvent::ToolCallDelta{static_cast<std::uint32_t>(index), call.id, call.name, std::nullopt});
    calls_[index] = std::move(call);
    inputs_[index].clear();
  } else if (event_type == "contentBlockDelta") {
    const std::uint64_t index = index_at(payload, "contentBlockIndex");
    last_delta_index_ = index;
    const Json* delta = member(payload, "delta");
    if (delta == nullptr) return;
    if (const std::string* t = string_at(*delta, "text"); t != nullptr && !t->empty()) {
      http::append_streamed(text_, *t, streamed_);
      out.push_back(ChatStreamEvent::Delta{*t});
    }
    const Json* use = member(*delta, "toolUse");
    if (use == nullptr || !use->is_object()) return;
    const std::string* input = string_at(*use, "input");
    if (input == nullptr) return;
    const auto it = inputs_.find(index);
    if (it == inputs_.end()) return;  // no tool-use block open there
    http::append_streamed(it->second, *input, streamed_);
    out.push_back(ChatStreamEvent::ToolCallDelta{static_cast<std::uint32_t>(index), std::nullopt, std::nullopt, *input});
  } else if (event_type == "contentBlockStop") {
    const std::uint64_t index = index_at(payload, "contentBlockIndex");
    const auto in = inputs_.find(index);
    const auto call = calls_.find(index);
    if (in == inputs_.end() || call == calls_.end()) return;
    if (in->second.empty()) {
      call->second.arguments = Json::object();  // a tool that takes no arguments
      return;
    }
    try {
      call->second.arguments = json::parse(in->second);
    } catch (const json::JsonError&) {
      call->second.arguments = in->second;
    }
  } else if (event_type == "messageStop") {
    if (const std::string* reason = string_at(payload, "stopReason")) finish_ = converse_stop_reason(*reason);
  } else if (event_type == "metadata") {
    const Json* u = member(payload, "usage");
    if (u != nullptr) usage_ = converse_usage(*u);
  }
}

core::ChatResponse ConverseStreamState::finish() {
  std::vector<core::ToolCall> calls;
  for (auto& [index, call] : calls_) calls.push_back(std::move(call));
  return assistant_response(std::move(text_), std::move(calls), std::move(model_id_), usage_, finish_);
}

// ---------------------------------------------------------------------------
// The model

template class BedrockDialectChat<ConverseDialect>;

}  // namespace qv::providers::bedrock
