#include "providers-anthropic/chat.hpp"

#include "http/url.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers::anthropic {

using core::ChatStreamEvent;
using core::Message;
using core::Role;

namespace {

constexpr std::string_view kTarget = "quorvane_providers_anthropic";
// A streamed reply ends with its body; a data text that is not a JSON object
// ("[DONE]", a keep-alive) is skipped.
constexpr JsonStreamRules kStreamRules{.done_marker_ends = false, .bad_json_fails = false};

Json cache_mark() { return {{"type", "ephemeral"}}; }

Json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

Json image_block(const core::ImageSource& source) {
  if (const auto* u = source.as_url()) return {{"type", "image"}, {"source", {{"type", "url"}, {"url", u->url}}}};
  const auto* b = source.as_base64();
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", b->media_type}, {"data", b->data}}}};
}

bool has_image(const Message& m) {
  for (const auto& part : m.content)
    if (part.as_image()) return true;
  return false;
}

// The schema of the forced tool for a "json_schema" response format.
std::optional<Json> forced_schema(const core::ChatOptions& options) {
  if (!options.response_format || !options.response_format->is_object()) return std::nullopt;
  const Json& format = *options.response_format;
  const std::string* type = string_at(member(format, "type"));
  if (!type || *type != "json_schema") return std::nullopt;
  const Json* js = member(format, "json_schema");
  if (const Json* schema = member(js, "schema")) return *schema;
  if (js) return *js;
  return Json{{"type", "object"}};
}

}  // namespace

void mark_last_block_cached(Json& blocks) {
  if (blocks.is_array() && !blocks.empty() && blocks.back().is_object()) blocks.back()["cache_control"] = cache_mark();
}

Json anthropic_system_blocks(const std::vector<const Message*>& system) {
  Json blocks = Json::array();
  for (const Message* m : system) {
    std::string text = core::message_text(*m);
    if (text.empty()) continue;
    Json block = text_block(std::move(text));
    if (m->cache) block["cache_control"] = cache_mark();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

Json anthropic_message_to_json(const Message& m) {
  Json blocks = Json::array();
  std::string role = m.role == Role::Assistant ? "assistant" : "user";
  if (m.role == Role::Tool) {
    blocks.push_back({{"type", "tool_result"},
                      {"tool_use_id", m.tool_call_id.value_or("")},
                      {"content", core::message_text(m)}});
  } else if (m.role == Role::Assistant && !m.tool_calls.empty()) {
    std::string text = core::message_text(m);
    if (!text.empty()) blocks.push_back(text_block(std::move(text)));
    for (const auto& call : m.tool_calls)
      blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
  } else if (has_image(m)) {
    for (const auto& part : m.content) {
      if (const auto* t = part.as_text()) blocks.push_back(text_block(t->text));
      else if (const auto* img = part.as_image()) blocks.push_back(image_block(img->source));
    }
  } else {
    blocks.push_back(text_block(core::message_text(m)));
  }
  if (m.cache) mark_last_block_cached(blocks);
  return {{"role", std::move(role)}, {"content", std::move(blocks)}};
}

Json build_anthropic_body(const AnthropicChatConfig& config, const std::vector<Message>& messages,
                          const core::ChatOptions& options, bool stream) {
  std::vector<const Message*> system;
  Json conversation = Json::array();
  for (const auto& m : messages) {
    if (m.role == Role::System) system.push_back(&m);
    else conversation.push_back(anthropic_message_to_json(m));
  }

  Json body = Json::object();
  body["max_tokens"] = options.max_tokens.value_or(config.max_tokens);
  body["messages"] = std::move(conversation);
  body["model"] = config.model;
  if (options.stop) body["stop_sequences"] = *options.stop;
  body["stream"] = stream;
  if (Json blocks = anthropic_system_blocks(system); !blocks.empty()) body["system"] = std::move(blocks);
  if (options.temperature) body["temperature"] = widen(*options.temperature);
  if (options.top_p) body["top_p"] = widen(*options.top_p);
  if (config.thinking_budget) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *config.thinking_budget}};

  Json tools = Json::array();
  for (const auto& t : options.tools)
    tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
  if (auto schema = forced_schema(options)) {
    tools.push_back({{"name", std::string(kSubmitToolName)},
                     {"description", std::string(kSubmitToolDescription)},
                     {"input_schema", std::move(*schema)}});
    body["tool_choice"] = {{"type", "tool"}, {"name", std::string(kSubmitToolName)}};
  }
  if (!tools.empty()) body["tools"] = std::move(tools);
  return body;
}

namespace {

void append_line(std::string& thinking, std::string_view piece) {
  if (!thinking.empty()) thinking += '\n';
  thinking += piece;
}

}  // namespace

core::ChatResponse parse_anthropic_reply(const Json& reply, std::string_view model) {
  const Json* content = member(reply, "content");
  if (!content || !content->is_array()) throw Error::provider("missing content blocks");

  std::string text;
  std::string thinking;
  std::optional<Json> forced;
  std::vector<core::ToolCall> calls;
  for (const auto& block : *content) {
    const std::string* type = string_at(member(block, "type"));
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* t = string_at(member(block, "text"))) text += *t;
    } else if (*type == "thinking") {
      if (const std::string* t = string_at(member(block, "thinking"))) append_line(thinking, *t);
    } else if (*type == "redacted_thinking") {
      append_line(thinking, "[redacted]");
    } else if (*type == "tool_use") {
      std::string name = string_or_empty(member(block, "name"));
      const Json* input = member(block, "input");
      Json args = input ? *input : Json(nullptr);
      if (name == kSubmitToolName) {
        forced = std::move(args);
      } else {
        calls.push_back(core::ToolCall{string_or_empty(member(block, "id")), std::move(name), std::move(args)});
      }
    }
  }
  if (forced) text = compact(*forced);
  if (!thinking.empty()) text = "[thinking]\n" + thinking + "\n[/thinking]\n" + text;

  core::ChatResponse out;
  out.model = std::string(model);
  out.message.role = Role::Assistant;
  out.message.content = text_content(std::move(text));
  bool any_calls = !calls.empty();
  out.message.tool_calls = std::move(calls);

  const std::string* stop = string_at(member(reply, "stop_reason"));
  std::string_view reason = stop ? std::string_view(*stop) : "end_turn";
  if (reason == "end_turn" || reason == "stop_sequence") out.finish_reason = core::FinishReason::Stop;
  else if (reason == "max_tokens") out.finish_reason = core::FinishReason::Length;
  else if (reason == "tool_use") out.finish_reason = any_calls ? core::FinishReason::ToolCalls : core::FinishReason::Stop;
  else out.finish_reason = core::FinishReason::Other;

  const Json* usage = member(reply, "usage");
  if (usage && usage->is_object()) {
    out.usage.prompt = count_u32(member(usage, "input_tokens"));
    out.usage.completion = count_u32(member(usage, "output_tokens"));
    out.usage.total = out.usage.prompt + out.usage.completion;
    out.usage.cache_creation = count_u32(member(usage, "cache_creation_input_tokens"));
    out.usage.cache_read = count_u32(member(usage, "cache_read_input_tokens"));
  }
  return out;
}

void AnthropicStreamState::on_event(const Json& event, std::vector<ChatStreamEvent>& out) {
  const std::string* type = string_at(member(event, "type"));
  if (!type) return;
  if (*type == "message_start") {
    if (const Json* usage = member(member(event, "message"), "usage")) {
      usage_.prompt = count_u32(member(usage, "input_tokens"));
      usage_.cache_creation = count_u32(member(usage, "cache_creation_input_tokens"));
      usage_.cache_read = count_u32(member(usage, "cache_read_input_tokens"));
    }
  } else if (*type == "message_delta") {
    if (const std::string* stop = string_at(member(member(event, "delta"), "stop_reason"))) {
      if (*stop == "end_turn") finish_ = core::FinishReason::Stop;
      else if (*stop == "max_tokens") finish_ = core::FinishReason::Length;
      else if (*stop == "tool_use") finish_ = core::FinishReason::ToolCalls;
      else finish_ = core::FinishReason::Other;
    }
    if (const Json* usage = member(event, "usage")) usage_.completion = count_u32(member(usage, "output_tokens"));
  } else if (*type == "content_block_start") {
    const Json* block = member(event, "content_block");
    const std::string* btype = string_at(member(block, "type"));
    if (btype && *btype == "tool_use") {
      calls_.push_back(core::ToolCall{string_or_empty(member(block, "id")), string_or_empty(member(block, "name")),
                                      nullptr});
      args_.emplace_back();
      // A start without a usable index matches no later fragment.
      block_index_.push_back(index_u64(member(event, "index")).value_or(UINT64_MAX));
    }
  } else if (*type == "content_block_delta") {
    const Json* delta = member(event, "delta");
    const std::string* dtype = string_at(member(delta, "type"));
    if (!dtype) return;
    if (*dtype == "text_delta") {
      if (const std::string* t = string_at(member(delta, "text"))) {
        http::append_streamed(text_, *t, streamed_);
        out.push_back(ChatStreamEvent::Delta{*t});
      }
    } else if (*dtype == "input_json_delta") {
      auto index = index_u64(member(event, "index"));
      const std::string* fragment = string_at(member(delta, "partial_json"));
      if (!index || !fragment) return;
      for (std::size_t pos = 0; pos < calls_.size(); ++pos) {
        if (block_index_[pos] != *index) continue;
        http::append_streamed(args_[pos], *fragment, streamed_);
        ChatStreamEvent::ToolCallDelta ev;
        ev.index = static_cast<std::uint32_t>(pos);
        ev.arguments_delta = *fragment;
        out.push_back(std::move(ev));
        return;
      }
    }
  } else if (*type == "error") {
    const Json* error = member(event, "error");
    throw Error::provider("stream error: " + describe_service_error(error ? *error : event));
  }
}

core::ChatResponse AnthropicStreamState::finish() {
  settle_arguments(calls_, args_);
  args_.clear();
  block_index_.clear();
  core::TokenUsage usage = usage_;
  usage.total = usage_.prompt + usage_.completion;
  return take_response(usage, finish_);
}

namespace {

http::Headers anthropic_headers(const AnthropicChatConfig& config) {
  http::Headers headers;
  headers.push_back({"x-api-key", config.api_key, true});
  headers.push_back({"anthropic-version", config.anthropic_version, false});
  return headers;
}

}  // namespace

asio::awaitable<http::StreamResponse> AnthropicChatModel::send(const Json& body) const {
  http::ServicePost post;
  post.url = http::join_url(config_.base_url, "/messages");
  post.headers = anthropic_headers(config_);
  co_return co_await http::send_json(client_, std::move(post), body, config_.model, config_.on_request);
}

asio::awaitable<core::ChatResponse> AnthropicChatModel::invoke(std::vector<Message> messages,
                                                               const core::ChatOptions& options) const {
  Json body = build_anthropic_body(config_, messages, options, false);
  http::trace_invoke(kTarget, "anthropic invoke", config_.model);
  http::StreamResponse reply = co_await send(body);
  Json doc = co_await http::read_json(reply);
  co_return parse_anthropic_reply(doc, config_.model);
}

asio::awaitable<core::ChatStreamPtr> AnthropicChatModel::stream(std::vector<Message> messages,
                                                                const core::ChatOptions& options) const {
  Json body = build_anthropic_body(config_, messages, options, true);
  http::StreamResponse reply = co_await send(body);
  // Not an event stream: it fails as an invoke fails on the same reply.
  if (auto type = http::declared_non_event_stream(reply)) {
    const Json doc = co_await http::read_json(reply);
    parse_anthropic_reply(doc, config_.model);
    throw http::not_an_event_stream(*type);
  }
  StreamReply source{std::move(reply), http::secrets_of(anthropic_headers(config_)),
                     [model = config_.model](const Json& whole) { parse_anthropic_reply(whole, model); }};
  co_return json_chat_stream(std::move(source), kStreamRules, AnthropicStreamState(config_.model),
                             &AnthropicStreamState::on_event);
}

}  // namespace qv::providers::anthropic
