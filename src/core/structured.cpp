#include "core/structured.hpp"

#include "core/error.hpp"
#include "json/reader.hpp"

namespace qv::core {

StructuredChatModel::StructuredChatModel(std::string name, Json schema, ChatModelPtr inner, bool strict)
    : name_(std::move(name)), schema_(std::move(schema)), inner_(std::move(inner)), strict_(strict) {}

ChatOptions StructuredChatModel::with_response_format(const ChatOptions& options) const {
  ChatOptions out = options;
  out.response_format = Json{{"type", "json_schema"},
                             {"json_schema", Json{{"name", name_}, {"schema", schema_}, {"strict", strict_}}}};
  return out;
}

asio::awaitable<ChatResponse> StructuredChatModel::invoke(std::vector<Message> messages,
                                                          const ChatOptions& options) const {
  ChatResponse response = co_await inner_->invoke(std::move(messages), with_response_format(options));
  const std::string text = message_text(response.message);
  if (text.empty()) co_return response;
  try {
    (void)json::parse(text);
  } catch (const json::JsonError& e) {
    throw Error::other("structured output: model returned non-JSON for schema `" + name_ + "`: " + e.display() +
                       "\n--- raw ---\n" + text);
  }
  co_return response;
}

asio::awaitable<ChatStreamPtr> StructuredChatModel::stream(std::vector<Message> messages,
                                                           const ChatOptions& options) const {
  co_return co_await inner_->stream(std::move(messages), with_response_format(options));
}

asio::awaitable<Json> StructuredChatModel::invoke_structured(std::vector<Message> messages,
                                                             const ChatOptions& options) const {
  ChatResponse response = co_await invoke(std::move(messages), options);
  const std::string text = message_text(response.message);
  if (text.empty()) throw Error::other("structured output: model returned empty content for schema `" + name_ + "`");
  co_return json::parse(text);
}

}  // namespace qv::core
