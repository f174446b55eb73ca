#include "providers-openai/responses.hpp"

#include "http/url.hpp"
#include "providers-openai/chat.hpp"
#include "providers-common/wire.hpp"
#include "providers-openai/wire.hpp"

namespace qv::providers::openai {

using core::Message;
using core::Role;

namespace {

constexpr std::string_view kTarget = "quorvane_providers_openai";

Json content_entry(const core::ContentPart& part, Role role) {
  if (const auto* t = part.as_text())
    return {{"type", role == Role::Assistant ? "output_text" : "input_text"}, {"text", t->text}};
  return {{"type", "input_image"}, {"image_url", image_url(part.as_image()->source)}};
}

}  // namespace

std::vector<Json> responses_input_items(const Message& message) {
  std::vector<Json> items;
  if (message.role == Role::Tool) {
    items.push_back({{"type", "function_call_output"},
                     {"call_id", message.tool_call_id.value_or("")},
                     {"output", core::message_text(message)}});
    return items;
  }
  if (message.role != Role::Assistant || message.tool_calls.empty() || !message.content.empty()) {
    Json content = Json::array();
    for (const auto& part : message.content) content.push_back(content_entry(part, message.role));
    items.push_back({{"role", std::string(core::role_name(message.role))}, {"content", std::move(content)}});
  }
  if (message.role == Role::Assistant) {
    for (const auto& call : message.tool_calls) {
      items.push_back({{"type", "function_call"},
                       {"call_id", call.id},
                       {"name", call.name},
                       {"arguments", compact(call.arguments)}});
    }
  }
  return items;
}

Json build_responses_body(const OpenAiResponsesConfig& config, const std::vector<Message>& messages,
                          const core::ChatOptions& options) {
  Json body = Json::object();
  body["model"] = config.model;
  Json input = Json::array();
  for (const auto& m : messages)
    for (auto& item : responses_input_items(m)) input.push_back(std::move(item));
  body["input"] = std::move(input);
  if (config.instructions) body["instructions"] = *config.instructions;
  if (config.previous_response_id) body["previous_response_id"] = *config.previous_response_id;
  if (options.temperature) body["temperature"] = widen(*options.temperature);
  if (options.top_p) body["top_p"] = widen(*options.top_p);
  if (options.max_tokens) body["max_output_tokens"] = *options.max_tokens;
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : options.tools)
      tools.push_back(
          {{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = std::move(tools);
  }
  if (options.tool_choice) body["tool_choice"] = *options.tool_choice;
  return body;
}

core::ChatResponse parse_responses_reply(const Json& reply, std::string_view model) {
  const Json* output = nonempty_object(&reply) ? member(reply, "output") : nullptr;
  if (!output || !output->is_array()) throw Error::provider("responses: missing output");

  core::ChatResponse out;
  out.model = std::string(model);
  out.message.role = Role::Assistant;
  std::string text;
  for (const auto& element : *output) {
    const std::string* type = nonempty_object(&element) ? string_at(member(element, "type")) : nullptr;
    if (!type) continue;
    if (*type == "function_call") {
      const std::string* args = string_at(member(element, "arguments"));
      out.message.tool_calls.push_back(core::ToolCall{string_or_empty(member(element, "call_id")),
                                                      string_or_empty(member(element, "name")),
                                                      parse_or_null(args ? std::string_view(*args) : "")});
    } else if (*type == "message") {
      const Json* content = member(element, "content");
      if (!content || !content->is_array()) continue;
      for (const auto& entry : *content) {
        const std::string* etype = string_at(member(entry, "type"));
        const std::string* etext = string_at(member(entry, "text"));
        if (etype && etext && (*etype == "output_text" || *etype == "text")) text += *etext;
      }
    }
  }
  out.message.content = text_content(std::move(text));

  const std::string* status = string_at(member(reply, "status"));
  if (!out.message.tool_calls.empty()) out.finish_reason = core::FinishReason::ToolCalls;
  else if (status && *status == "incomplete") out.finish_reason = core::FinishReason::Length;
  else out.finish_reason = core::FinishReason::Stop;

  const Json* usage = member(reply, "usage");
  out.usage.prompt = count_u32(member(usage, "input_tokens"));
  out.usage.completion = count_u32(member(usage, "output_tokens"));
  out.usage.total = count_u32(member(usage, "total_tokens"));
  return out;
}

asio::awaitable<core::ChatResponse> OpenAiResponsesChatModel::invoke(std::vector<Message> messages,
                                                                     const core::ChatOptions& options) const {
  Json body = build_responses_body(config_, messages, options);
  http::trace_invoke(kTarget, "openai responses invoke", config_.model);
  http::ServicePost post;
  post.url = http::join_url(config_.base_url, "/responses");
  post.headers = openai_headers(config_.api_key, config_.organization);
  http::StreamResponse reply = co_await http::send_json(client_, std::move(post), body, config_.model, config_.on_request);
  Json doc = co_await http::read_json(reply);
  co_return parse_responses_reply(doc, config_.model);
}

asio::awaitable<core::ChatStreamPtr> OpenAiResponsesChatModel::stream(std::vector<Message> messages,
                                                                      const core::ChatOptions& options) const {
  throw Error::provider("OpenAIResponses streaming not yet implemented; use invoke() or OpenAIChat::stream");
  co_return nullptr;
}

}  // namespace qv::providers::openai
