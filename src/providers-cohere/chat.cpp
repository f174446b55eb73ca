#include "providers-cohere/chat.hpp"

#include "http/url.hpp"
#include "providers-common/embed_wire.hpp"
#include "providers-common/wire.hpp"

namespace qv::providers::cohere {

using core::ChatStreamEvent;
using core::Message;
using core::Role;

namespace {

constexpr std::string_view kTarget = "quorvane_providers_cohere";
// A streamed reply ends with its body; a data text that is not a JSON object
// ("[DONE]", a keep-alive) is skipped.
constexpr JsonStreamRules kStreamRules{.done_marker_ends = false, .bad_json_fails = false};

Json message_json(const Message& m) {
  std::string text = core::message_text(m);
  Json out = Json::object();
  out["role"] = std::string(core::role_name(m.role));
  if (m.role == Role::Assistant && !m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : m.tool_calls)
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", compact(call.arguments)}}}});
    out["tool_calls"] = std::move(calls);
    out["tool_plan"] = std::move(text);
    return out;
  }
  if (m.role == Role::Tool) out["tool_call_id"] = m.tool_call_id.value_or("");
  out["content"] = std::move(text);
  return out;
}

core::TokenUsage read_tokens(const Json* tokens) {
  core::TokenUsage u;
  u.prompt = count_u32(member(tokens, "input_tokens"));
  u.completion = count_u32(member(tokens, "output_tokens"));
  u.total = u.prompt + u.completion;
  return u;
}

}  // namespace

http::Headers cohere_headers(const std::string& api_key) { return bearer_json_headers(api_key); }

Json build_cohere_chat_body(std::string_view model, const std::vector<Message>& messages,
                            const core::ChatOptions& options, bool stream) {
  Json body = Json::object();
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(message_json(m));
  body["messages"] = std::move(list);
  body["model"] = std::string(model);
  if (options.top_p) body["p"] = widen(*options.top_p);
  if (options.stop) body["stop_sequences"] = *options.stop;
  body["stream"] = stream;
  if (options.temperature) body["temperature"] = widen(*options.temperature);
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : options.tools)
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    body["tools"] = std::move(tools);
  }
  return body;
}

core::ChatResponse parse_cohere_chat_reply(std::string_view model, const Json& reply) {
  const Json* message = member(reply, "message");
  if (!message) throw Error::provider("cohere: missing `message`");

  std::string text;
  const Json* content = member(message, "content");
  if (content && content->is_array()) {
    for (const auto& element : *content) {
      const std::string* type = string_at(member(element, "type"));
      const std::string* t = string_at(member(element, "text"));
      if (type && *type == "text" && t) text += *t;
    }
  } else if (const std::string* s = string_at(content)) {
    text = *s;
  }

  core::ChatResponse out;
  out.model = std::string(model);
  out.message.role = Role::Assistant;
  out.message.content = text_content(std::move(text));
  if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      const Json* function = member(call, "function");
      const std::string* args = string_at(member(function, "arguments"));
      out.message.tool_calls.push_back(core::ToolCall{string_or_empty(member(call, "id")),
                                                      string_or_empty(member(function, "name")),
                                                      args ? parse_or_null(*args) : Json(nullptr)});
    }
  }

  const std::string* fr = string_at(member(reply, "finish_reason"));
  std::string_view reason = fr ? std::string_view(*fr) : "complete";
  bool any_calls = !out.message.tool_calls.empty();
  if (reason == "COMPLETE" || reason == "complete" || reason == "STOP_SEQUENCE")
    out.finish_reason = any_calls ? core::FinishReason::ToolCalls : core::FinishReason::Stop;
  else if (reason == "TOOL_CALL" || reason == "tool_call") out.finish_reason = core::FinishReason::ToolCalls;
  else if (reason == "MAX_TOKENS" || reason == "max_tokens") out.finish_reason = core::FinishReason::Length;
  else out.finish_reason = core::FinishReason::Other;

  out.usage = read_tokens(member(member(reply, "usage"), "tokens"));
  return out;
}

void CohereStreamState::on_event(const Json& event, std::vector<ChatStreamEvent>& out) {
  const std::string* type = string_at(member(event, "type"));
  if (!type) return;
  const Json* delta = member(event, "delta");
  if (*type == "content-delta") {
    const std::string* t = string_at(member(member(member(delta, "message"), "content"), "text"));
    if (t && !t->empty()) {
      http::append_streamed(text_, *t, streamed_);
      out.push_back(ChatStreamEvent::Delta{*t});
    }
  } else if (*type == "tool-call-start") {
    const Json* call = member(member(delta, "message"), "tool_calls");
    if (!call) return;
    calls_.push_back(core::ToolCall{string_or_empty(member(call, "id")),
                                    string_or_empty(member(member(call, "function"), "name")), nullptr});
    args_.emplace_back();
  } else if (*type == "tool-call-delta") {
    const std::string* fragment =
        string_at(member(member(member(member(delta, "message"), "tool_calls"), "function"), "arguments"));
    if (!fragment) return;
    if (!args_.empty()) http::append_streamed(args_.back(), *fragment, streamed_);
    ChatStreamEvent::ToolCallDelta ev;
    ev.index = calls_.empty() ? 0 : static_cast<std::uint32_t>(calls_.size() - 1);
    ev.arguments_delta = *fragment;
    out.push_back(std::move(ev));
  } else if (*type == "message-end") {
    if (const std::string* reason = string_at(member(delta, "finish_reason"))) {
      if (*reason == "COMPLETE" || *reason == "complete") finish_ = core::FinishReason::Stop;
      else if (*reason == "TOOL_CALL" || *reason == "tool_call") finish_ = core::FinishReason::ToolCalls;
      else if (*reason == "MAX_TOKENS" || *reason == "max_tokens") finish_ = core::FinishReason::Length;
      else finish_ = core::FinishReason::Other;
    }
    if (const Json* tokens = member(member(delta, "usage"), "tokens")) usage_ = read_tokens(tokens);
  }
}

core::ChatResponse CohereStreamState::finish() {
  settle_arguments(calls_, args_);
  args_.clear();
  return take_response(usage_, finish_);
}

asio::awaitable<http::StreamResponse> CohereChatModel::send(const Json& body) const {
  http::ServicePost post;
  post.url = std::string(http::strip_trailing_slashes(config_.base_url)) + "/v2/chat";
  post.headers = cohere_headers(config_.api_key);
  co_return co_await http::send_json(client_, std::move(post), body, config_.model, config_.on_request);
}

asio::awaitable<core::ChatResponse> CohereChatModel::invoke(std::vector<Message> messages,
                                                            const core::ChatOptions& options) const {
  Json body = build_cohere_chat_body(config_.model, messages, options, false);
  http::trace_invoke(kTarget, "cohere invoke", config_.model);
  http::StreamResponse reply = co_await send(body);
  Json doc = co_await http::read_json(reply);
  co_return parse_cohere_chat_reply(config_.model, doc);
}

asio::awaitable<core::ChatStreamPtr> CohereChatModel::stream(std::vector<Message> messages,
                                                             const core::ChatOptions& options) const {
  Json body = build_cohere_chat_body(config_.model, messages, options, true);
  http::StreamResponse reply = co_await send(body);
  // Not an event stream: it fails as an invoke fails on the same reply.
  if (auto type = http::declared_non_event_stream(reply)) {
    const Json doc = co_await http::read_json(reply);
    parse_cohere_chat_reply(config_.model, doc);
    throw http::not_an_event_stream(*type);
  }
  StreamReply source{std::move(reply), http::secrets_of(cohere_headers(config_.api_key)),
                     [model = config_.model](const Json& whole) { parse_cohere_chat_reply(model, whole); }};
  co_return json_chat_stream(std::move(source), kStreamRules, CohereStreamState(config_.model),
                             &CohereStreamState::on_event);
}

}  // namespace qv::providers::cohere
