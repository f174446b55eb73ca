#include "providers-gemini/chat.hpp"

#include <fmt/format.h>

#include "http/url.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers::gemini {

using core::ChatStreamEvent;
using core::Message;
using core::Role;

namespace {

constexpr std::string_view kTarget = "quorvane_providers_gemini";
// A streamed reply ends with its body; a data text that is not a JSON object
// (a keep-alive, a stray "[DONE]") is skipped.
constexpr JsonStreamRules kStreamRules{.done_marker_ends = false, .bad_json_fails = false};

Json content_part(const core::ContentPart& part) {
  if (const auto* t = part.as_text()) return {{"text", t->text}};
  const auto& source = part.as_image()->source;
  if (const auto* b = source.as_base64()) return {{"inline_data", {{"mime_type", b->media_type}, {"data", b->data}}}};
  return {{"file_data", {{"file_uri", source.as_url()->url}}}};
}

// The name of the call a tool result answers: looked up by id in the nearest
// assistant message before it that made a call with that id. The service pairs a
// function response with its call by name, so the result's own (usually
// unset) name is only the fallback.
std::string answered_call_name(const std::vector<Message>& messages, std::size_t tool_pos) {
  const Message& result = messages[tool_pos];
  if (result.tool_call_id) {
    for (std::size_t i = tool_pos; i-- > 0;) {
      const Message& m = messages[i];
      if (m.role != Role::Assistant) continue;
      for (const auto& call : m.tool_calls)
        if (call.id == *result.tool_call_id) return call.name;
    }
  }
  return result.name.value_or("");
}

Json message_json(const std::vector<Message>& messages, std::size_t pos) {
  const Message& m = messages[pos];
  Json parts = Json::array();
  std::string role;
  switch (m.role) {
    case Role::Tool: {
      role = "function";
      std::string text = core::message_text(m);
      auto parsed = parse_json(text);
      Json response = parsed ? std::move(*parsed) : Json(std::move(text));
      parts.push_back(
          {{"function_response", {{"name", answered_call_name(messages, pos)}, {"response", std::move(response)}}}});
      break;
    }
    case Role::Assistant:
      role = "model";
      if (!m.tool_calls.empty()) {
        if (std::string text = core::message_text(m); !text.empty()) parts.push_back({{"text", std::move(text)}});
        for (const auto& call : m.tool_calls)
          parts.push_back({{"function_call", {{"name", call.name}, {"args", call.arguments}}}});
        break;
      }
      for (const auto& part : m.content) parts.push_back(content_part(part));
      break;
    default:
      role = "user";
      for (const auto& part : m.content) parts.push_back(content_part(part));
      break;
  }
  return {{"role", std::move(role)}, {"parts", std::move(parts)}};
}

core::FinishReason map_finish(std::string_view value, bool stop_with_calls) {
  if (value == "STOP") return stop_with_calls ? core::FinishReason::ToolCalls : core::FinishReason::Stop;
  if (value == "MAX_TOKENS") return core::FinishReason::Length;
  if (value == "SAFETY") return core::FinishReason::ContentFilter;
  return core::FinishReason::Other;
}

core::TokenUsage read_usage(const Json* meta) {
  core::TokenUsage u;
  u.prompt = count_u32(member(meta, "promptTokenCount"));
  u.completion = count_u32(member(meta, "candidatesTokenCount"));
  u.total = count_u32(member(meta, "totalTokenCount"));
  return u;
}

// A function call part as a tool call numbered `n` within its reply.
core::ToolCall function_call(const Json& fc, std::size_t n) {
  const Json* args = member(fc, "args");
  return core::ToolCall{fmt::format("gemini-{}", n), string_or_empty(member(fc, "name")), args ? *args : Json(nullptr)};
}

}  // namespace

std::string gemini_chat_url(const GeminiChatConfig& config, std::string_view method) {
  std::string url(http::strip_trailing_slashes(config.base_url));
  if (config.vertex) {
    url += "/v1/projects/";
    url += http::encode_path_segment(config.vertex->project);
    url += "/locations/";
    url += http::encode_path_segment(config.vertex->location);
    url += "/publishers/google/models/";
  } else {
    url += "/v1beta/models/";
  }
  url += http::encode_path_segment(config.model);
  url += ':';
  url += method;
  return url;
}

http::Headers gemini_chat_headers(const GeminiChatConfig& config) {
  http::Headers headers;
  if (config.vertex) headers.push_back({"authorization", "Bearer " + config.vertex->access_token, true});
  else headers.push_back({"x-goog-api-key", config.api_key, true});
  return headers;
}

Json build_gemini_chat_body(const std::vector<Message>& messages, const core::ChatOptions& options) {
  Json body = Json::object();
  std::string system;
  bool any_system = false;
  bool system_text = false;
  Json contents = Json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.role == Role::System) {
      std::string text = core::message_text(m);
      if (any_system) system += '\n';
      any_system = true;
      system_text = system_text || !text.empty();
      system += text;
    } else {
      contents.push_back(message_json(messages, i));
    }
  }
  body["contents"] = std::move(contents);
  if (system_text) body["system_instruction"] = {{"parts", Json::array({Json{{"text", std::move(system)}}})}};

  Json config = Json::object();
  if (options.temperature) config["temperature"] = widen(*options.temperature);
  if (options.top_p) config["topP"] = widen(*options.top_p);
  if (options.max_tokens) config["maxOutputTokens"] = *options.max_tokens;
  if (options.stop) config["stopSequences"] = *options.stop;
  if (options.response_format && options.response_format->is_object()) {
    const Json& format = *options.response_format;
    if (const std::string* type = string_at(member(format, "type"))) {
      if (*type == "json_object") {
        config["responseMimeType"] = "application/json";
      } else if (*type == "json_schema") {
        config["responseMimeType"] = "application/json";
        const Json* js = member(format, "json_schema");
        if (const Json* schema = member(js, "schema")) config["responseSchema"] = *schema;
        else if (js) config["responseSchema"] = *js;
      }
    }
  }
  if (!config.empty()) body["generationConfig"] = std::move(config);

  if (!options.tools.empty()) {
    Json declarations = Json::array();
    for (const auto& t : options.tools)
      declarations.push_back({{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = Json::array({Json{{"function_declarations", std::move(declarations)}}});
  }
  return body;
}

core::ChatResponse parse_gemini_reply(const Json& reply, std::string_view model) {
  const Json* candidates = member(reply, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) throw Error::provider("gemini: no candidates");
  const Json& candidate = (*candidates)[0];

  std::string text;
  std::vector<core::ToolCall> calls;
  if (const Json* parts = member(member(candidate, "content"), "parts"); parts && parts->is_array()) {
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      if (const std::string* t = string_at(member(part, "text"))) text += *t;
      if (const Json* fc = member(part, "functionCall")) calls.push_back(function_call(*fc, calls.size()));
    }
  }

  core::ChatResponse out;
  out.model = std::string(model);
  out.message.role = Role::Assistant;
  out.message.content = text_content(std::move(text));
  const std::string* fr = string_at(member(candidate, "finishReason"));
  out.finish_reason = map_finish(fr ? std::string_view(*fr) : "STOP", !calls.empty());
  out.message.tool_calls = std::move(calls);
  out.usage = read_usage(member(reply, "usageMetadata"));
  return out;
}

void GeminiStreamState::on_chunk(const Json& chunk, std::vector<ChatStreamEvent>& out) {
  if (!chunk.is_object()) return;
  // The service reports a failure after the head as a chunk holding "error".
  if (const Json* error = member(chunk, "error"); error && !error->is_null())
    throw Error::provider("stream error: " + describe_service_error(*error));

  const Json* candidates = member(chunk, "candidates");
  const Json* candidate = (candidates && candidates->is_array() && !candidates->empty() &&
                           (*candidates)[0].is_object())
                              ? &(*candidates)[0]
                              : nullptr;
  if (candidate) {
    if (const Json* parts = member(member(candidate, "content"), "parts"); parts && parts->is_array()) {
      for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        if (const std::string* t = string_at(member(part, "text")); t && !t->empty()) {
          http::append_streamed(text_, *t, streamed_);
          out.push_back(ChatStreamEvent::Delta{*t});
        }
        if (const Json* fc = member(part, "functionCall")) {
          core::ToolCall call = function_call(*fc, calls_.size());
          http::count_streamed(call.name.size() + call.arguments.dump().size(), streamed_);
          calls_.push_back(std::move(call));
        }
      }
    }
    if (const std::string* fr = string_at(member(candidate, "finishReason"))) finish_ = map_finish(*fr, false);
  }
  if (const Json* meta = member(chunk, "usageMetadata")) usage_ = read_usage(meta);
}

core::ChatResponse GeminiStreamState::finish() {
  return take_response(usage_, calls_.empty() ? finish_ : core::FinishReason::ToolCalls);
}

asio::awaitable<http::StreamResponse> GeminiChatModel::send(std::string_view method, const Json& body) const {
  http::ServicePost post;
  post.url = gemini_chat_url(config_, method);
  post.headers = gemini_chat_headers(config_);
  co_return co_await http::send_json(client_, std::move(post), body, config_.model, config_.on_request);
}

asio::awaitable<core::ChatResponse> GeminiChatModel::invoke(std::vector<Message> messages,
                                                            const core::ChatOptions& options) const {
  Json body = build_gemini_chat_body(messages, options);
  http::trace_invoke(kTarget, "gemini invoke", config_.model);
  http::StreamResponse reply = co_await send(kGenerateMethod, body);
  Json doc = co_await http::read_json(reply);
  co_return parse_gemini_reply(doc, config_.model);
}

asio::awaitable<core::ChatStreamPtr> GeminiChatModel::stream(std::vector<Message> messages,
                                                             const core::ChatOptions& options) const {
  Json body = build_gemini_chat_body(messages, options);
  http::StreamResponse reply = co_await send(kStreamMethod, body);
  // Not an event stream: it fails as an invoke fails on the same reply.
  if (auto type = http::declared_non_event_stream(reply)) {
    const Json doc = co_await http::read_json(reply);
    parse_gemini_reply(doc, config_.model);
    throw http::not_an_event_stream(*type);
  }
  StreamReply source{std::move(reply), http::secrets_of(gemini_chat_headers(config_)),
                     [model = config_.model](const Json& whole) { parse_gemini_reply(whole, model); }};
  co_return json_chat_stream(std::move(source), kStreamRules, GeminiStreamState(config_.model),
                             &GeminiStreamState::on_chunk);
}

}  // namespace qv::providers::gemini
