#include "providers-bedrock/invoke_model.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "crypto/encoding.hpp"
#include "http/body_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers-bedrock/dialect_chat.hpp"
#include "providers-bedrock/frame_stream.hpp"

namespace qv::providers::bedrock {
namespace {

using core::ChatStreamEvent;
using core::ContentPart;
using core::Message;
using core::Role;

Json text_block(std::string text) { return Json{{"text", std::move(text)}, {"type", "text"}}; }

Json image_block(const core::ImageSource& source) {
  if (const auto* url = source.as_url()) {
    return Json{{"source", {{"type", "url"}, {"url", url->url}}}, {"type", "image"}};
  }
  const auto& b64 = *source.as_base64();
  return Json{{"source", {{"data", b64.data}, {"media_type", b64.media_type}, {"type", "base64"}}},
              {"type", "image"}};
}

bool has_image(const Message& m) {
  for (const auto& part : m.content) {
    if (part.as_image() != nullptr) return true;
  }
  return false;
}

}  // namespace

core::FinishReason anthropic_stop_reason(std::string_view reason) noexcept {
  if (reason == "end_turn" || reason == "stop_sequence") return core::FinishReason::Stop;
  if (reason == "tool_use") return core::FinishReason::ToolCalls;
  if (reason == "max_tokens") return core::FinishReason::Length;
  return core::FinishReason::Other;
}

void add_cache_control(Json& blocks) {
  if (!blocks.is_array() || blocks.empty() || !blocks.back().is_object()) return;
  blocks.back()["cache_control"] = Json{{"type", "ephemeral"}};
}

Json to_anthropic_message(const Message& m) {
  Json blocks = Json::array();
  const char* role = "user";
  if (m.role == Role::Assistant && !m.tool_calls.empty()) {
    role = "assistant";
    if (std::string text = core::message_text(m); !text.empty()) blocks.push_back(text_block(std::move(text)));
    for (const auto& call : m.tool_calls) {
      blocks.push_back(Json{{"id", call.id}, {"input", call.arguments}, {"name", call.name}, {"type", "tool_use"}});
    }
  } else if (m.role == Role::Tool) {
    blocks.push_back(Json{{"content", core::message_text(m)},
                          {"tool_use_id", m.tool_call_id.value_or("")},
                          {"type", "tool_result"}});
  } else {
    if (m.role == Role::Assistant) role = "assistant";
    if (!has_image(m)) {
      blocks.push_back(text_block(core::message_text(m)));
    } else {
      for (const auto& part : m.content) {
        if (const auto* t = part.as_text()) {
          blocks.push_back(text_block(t->text));
        } else {
          blocks.push_back(image_block(part.as_image()->source));
        }
      }
    }
  }
  if (m.cache) add_cache_control(blocks);
  return Json{{"content", std::move(blocks)}, {"role", role}};
}

Json build_invoke_model_body(std::uint32_t default_max_tokens, const std::vector<Message>& messages,
                             const core::ChatOptions& options) {
  Json body = Json::object();
  body["anthropic_version"] = "bedrock-2023-05-31";
  body["max_tokens"] = options.max_tokens.value_or(default_max_tokens);
  Json msgs = Json::array();
  Json system = Json::array();
  for (const auto& m : messages) {
    if (m.role == Role::System) {
      std::string text = core::message_text(m);
      if (text.empty()) continue;
      Json block = text_block(std::move(text));
      if (m.cache) block["cache_control"] = Json{{"type", "ephemeral"}};
      system.push_back(std::move(block));
    } else {
      msgs.push_back(to_anthropic_message(m));
    }
  }
  body["messages"] = std::move(msgs);
  if (!system.empty()) body["system"] = std::move(system);
  if (options.temperature) body["temperature"] = json::f32_value(*options.temperature);
  if (options.top_p) body["top_p"] = json::f32_value(*options.top_p);
  if (options.stop) body["stop_sequences"] = *options.stop;
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : options.tools) {
      tools.push_back(Json{{"description", t.description}, {"input_schema", t.parameters}, {"name", t.name}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

core::ChatResponse parse_invoke_model_reply(const Json& reply, std::string_view model_id) {
  const Json* content = member(reply, "content");
  if (content == nullptr || !content->is_array()) throw Error::provider("bedrock: missing content blocks");
  std::string text;
  std::vector<core::ToolCall> calls;
  for (const auto& block : *content) {
    const std::string* type = string_at(block, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const std::string* t = string_at(block, "text")) text += *t;
    } else if (*type == "tool_use") {
      const Json* input = member(block, "input");
      calls.push_back({string_or_empty(block, "id"), string_or_empty(block, "name"),
                       input != nullptr ? *input : Json(nullptr)});
    }
  }
  core::FinishReason finish = core::FinishReason::Stop;
  if (const std::string* reason = string_at(reply, "stop_reason")) finish = anthropic_stop_reason(*reason);
  core::TokenUsage usage;
  if (const Json* u = member(reply, "usage"); u != nullptr && u->is_object()) {
    usage.prompt = count_u32(member(*u, "input_tokens"));
    usage.completion = count_u32(member(*u, "output_tokens"));
    usage.cache_creation = count_u32(member(*u, "cache_creation_input_tokens"));
    usage.cache_read = count_u32(member(*u, "cache_read_input_tokens"));
  }
  usage.total = usage.prompt + usage.completion;  // wraps modulo 2^32
  return assistant_response(std::move(text), std::move(calls), std::string(model_id), usage, finish);
}

// ---------------------------------------------------------------------------
// Streaming

void InvokeModelStreamState::on_frame(const EventStreamFrame& frame, std::vector<ChatStreamEvent>& out) {
  const std::string* message_type = frame.header(":message-type");
  if (message_type != nullptr && (*message_type == "exception" || *message_type == "error")) {
    // An error the service met after the reply began: the reply is cut short.
    const std::string* kind = frame.header(":exception-type");
    if (kind == nullptr) kind = frame.header(":error-code");
    if (kind == nullptr) kind = frame.header(":event-type");
    std::string text = http::utf8_lossy(frame.payload);
    if (const std::string* msg = frame.header(":error-message"); msg != nullptr && text.empty()) text = *msg;
    throw Error::provider(fmt::format("bedrock stream {}: {}", kind != nullptr ? *kind : "", text));
  }
  const std::string* event_type = frame.header(":event-type");
  if (event_type == nullptr || *event_type != "chunk") return;

  Json outer;
  try {
    outer = json::parse(frame.payload);
  } catch (const json::JsonError& e) {
    throw Error::provider(fmt::format("chunk outer json: {}", e.what()));
  }
  const std::string* bytes = string_at(outer, "bytes");
  if (bytes == nullptr) throw Error::provider("chunk missing bytes");
  std::string b64_error;
  std::optional<std::string> decoded =
      crypto::base64_decode(*bytes, crypto::Base64Alphabet::Standard, crypto::Base64Padding::Required, &b64_error);
  if (!decoded) throw Error::provider(fmt::format("chunk base64: {}", b64_error));
  Json event;
  try {
    event = json::parse(*decoded);
  } catch (const json::JsonError& e) {
    throw Error::provider(fmt::format("inner json: {}", e.what()));
  }
  on_event(event, out);
}

void InvokeModelStreamState::on_event(const Json& event, std::vector<ChatStreamEvent>& out) {
  const std::string* type = string_at(event, "type");
  if (type == nullptr) return;
  if (*type == "message_start") {
    if (const Json* msg = member(event, "message")) {
      if (const Json* u = member(*msg, "usage")) usage_.prompt = count_u32(member(*u, "input_tokens"));
    }
  } else if (*type == "content_block_start") {
    const Json* block = member(event, "content_block");
    if (block == nullptr) return;
    const std::string* block_type = string_at(*block, "type");
    if (block_type == nullptr || *block_type != "tool_use") return;
    const auto index = index_u64(member(event, "index"));
    calls_.push_back({string_or_empty(*block, "id"), string_or_empty(*block, "name"), Json(nullptr)});
    inputs_.push_back({index, {}});
    // Announce the call so that stream consumers learn its id and name.
    if (index) {
      out.push_back(ChatStreamEvent::ToolCallDelta{static_cast<std::uint32_t>(*index), calls_.back().id,
                                                   calls_.back().name, std::nullopt});
    }
  } else if (*type == "content_block_delta") {
    const Json* delta = member(event, "delta");
    if (delta == nullptr) return;
    const std::string* delta_type = string_at(*delta, "type");
    if (delta_type == nullptr) return;
    if (*delta_type == "text_delta") {
      const std::string* t = string_at(*delta, "text");
      if (t == nullptr || t->empty()) return;
      http::append_streamed(text_, *t, streamed_);
      out.push_back(ChatStreamEvent::Delta{*t});
    } else if (*delta_type == "input_json_delta") {
      const auto index = index_u64(member(event, "index"));
      const std::string* partial = string_at(*delta, "partial_json");
      if (!index || partial == nullptr) return;
      // The latest block opened under that index.
      for (auto it = inputs_.rbegin(); it != inputs_.rend(); ++it) {
        if (it->index == index) {
          http::append_streamed(it->text, *partial, streamed_);
          out.push_back(ChatStreamEvent::ToolCallDelta{static_cast<std::uint32_t>(*index), std::nullopt,
                                                       std::nullopt, *partial});
          return;
        }
      }
    }
  } else if (*type == "message_delta") {
    if (const Json* delta = member(event, "delta")) {
      if (const std::string* reason = string_at(*delta, "stop_reason")) finish_ = anthropic_stop_reason(*reason);
    }
    if (const Json* u = member(event, "usage")) usage_.completion = count_u32(member(*u, "output_tokens"));
  }
}

core::ChatResponse InvokeModelStreamState::finish() {
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    const std::string& input = inputs_[i].text;
    if (input.empty()) continue;
    try {
      calls_[i].arguments = json::parse(input);
    } catch (const json::JsonError&) {
      calls_[i].arguments = input;  // kept as text when it never became JSON
    }
  }
  usage_.total = usage_.prompt + usage_.completion;
  return assistant_response(std::move(text_), std::move(calls_), std::move(model_id_), usage_, finish_);
}

// ---------------------------------------------------------------------------
// The model

template class BedrockDialectChat<InvokeModelDialect>;

}  // namespace qv::providers::bedrock
