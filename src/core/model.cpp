#include "core/model.hpp"

namespace qv::core {

std::string_view role_name(Role role) noexcept {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  return "user";
}

std::optional<Role> role_from_name(std::string_view name) noexcept {
  if (name == "system") return Role::System;
  if (name == "user") return Role::User;
  if (name == "assistant") return Role::Assistant;
  if (name == "tool") return Role::Tool;
  return std::nullopt;
}

Message Message::of(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content.push_back(ContentPart::Text{std::move(text)});
  return m;
}

Message tool_result_message(std::string_view tool_call_id, std::string text) {
  Message m = Message::of(Role::Tool, std::move(text));
  m.tool_call_id = std::string(tool_call_id);
  return m;
}

std::string message_text(const Message& message) {
  std::string out;
  for (const auto& part : message.content)
    if (const auto* t = part.as_text()) out += t->text;
  return out;
}

std::string_view finish_reason_name(FinishReason reason) noexcept {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "toolcalls";
    case FinishReason::ContentFilter: return "contentfilter";
    case FinishReason::Other: return "other";
  }
  return "other";
}

asio::awaitable<std::optional<ChatStreamEvent>> VectorChatStream::next() {
  if (pos_ >= items_.size()) co_return std::nullopt;
  ChatStreamItem& item = items_[pos_++];
  if (auto* err = std::get_if<qv::Error>(&item)) throw std::move(*err);
  co_return std::move(std::get<ChatStreamEvent>(item));
}

asio::awaitable<std::vector<ChatResponse>> ChatModel::batch(std::vector<std::vector<Message>> conversations,
                                                            const ChatOptions& options) const {
  std::vector<ChatResponse> responses;
  responses.reserve(conversations.size());
  for (auto& conversation : conversations) {
    // Strictly one call at a time; an error propagates as invoke threw it.
    // Bound first: g++ 12 mishandles a by-value temporary inside co_await.
    auto call = invoke(std::move(conversation), options);
    responses.push_back(co_await std::move(call));
  }
  co_return responses;
}

}  // namespace qv::core
