// Holding every call to a budget of input tokens: refuse (strict) or drop
// the oldest non-system messages (auto-trim).
#pragma once

#include <cstdint>

#include "core/model.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

class TokenBudgetChatModel final : public core::ChatModel {
 public:
  TokenBudgetChatModel(core::ChatModelPtr inner, std::uint64_t max_tokens, bool auto_trim)
      : inner_(std::move(inner)), max_tokens_(max_tokens), auto_trim_(auto_trim) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

 private:
  // The messages to send, or the strict error (with the advice on invoke).
  std::vector<core::Message> fit(std::vector<core::Message> messages, bool from_invoke) const;

  core::ChatModelPtr inner_;
  std::uint64_t max_tokens_;
  bool auto_trim_;
};

}  // namespace qv::resilience
