// A chat model bound to one named JSON Schema: every request carries the
// schema as the response format and a non-empty reply must be JSON.
#pragma once

#include <memory>
#include <string>

#include "core/model.hpp"

namespace qv::core {

class StructuredChatModel final : public ChatModel {
 public:
  StructuredChatModel(std::string name, Json schema, ChatModelPtr inner, bool strict);

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<ChatResponse> invoke(std::vector<Message> messages, const ChatOptions& options) const override;
  // Passes the inner stream through unchanged; nothing is validated.
  asio::awaitable<ChatStreamPtr> stream(std::vector<Message> messages, const ChatOptions& options) const override;

  // The parsed reply; an empty reply is an error here.
  asio::awaitable<Json> invoke_structured(std::vector<Message> messages, const ChatOptions& options) const;

  // A copy of `options` whose response format is this model's schema format
  // (any format already there is discarded).
  ChatOptions with_response_format(const ChatOptions& options) const;

  const std::string& schema_name() const noexcept { return name_; }
  const Json& schema() const noexcept { return schema_; }
  bool strict() const noexcept { return strict_; }

 private:
  std::string name_;
  Json schema_;
  ChatModelPtr inner_;
  bool strict_;
};

}  // namespace qv::core
