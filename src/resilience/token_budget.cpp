#include "resilience/token_budget.hpp"

#include <fmt/format.h>

#include "resilience/clock.hpp"
#include "tokenizers/tokens.hpp"
#include "trace/trace.hpp"

namespace qv::resilience {

std::vector<core::Message> TokenBudgetChatModel::fit(std::vector<core::Message> messages, bool from_invoke) const {
  const std::string_view model = inner_->name();
  const std::uint64_t n = tokenizers::count_message_tokens(model, messages);
  if (n <= max_tokens_) return messages;
  if (!auto_trim_) {
    throw qv::Error::invalid_input(
        from_invoke ? fmt::format("TokenBudgetChatModel: messages use ~{} tokens, budget is {}. Trim upstream or "
                                  "enable .auto_trim().",
                                  n, max_tokens_)
                    : fmt::format("TokenBudgetChatModel: messages use ~{} tokens, budget is {}.", n, max_tokens_));
  }
  std::vector<core::Message> trimmed = tokenizers::trim_messages(model, messages, max_tokens_);
  if (from_invoke && trace::enabled(trace::Level::Debug, kTraceTarget))
    trace::event(trace::Level::Debug, kTraceTarget, "TokenBudgetChatModel auto-trimmed history",
                 {{"model", model}, {"input", messages.size()}, {"kept", trimmed.size()}, {"budget", max_tokens_}});
  return trimmed;
}

asio::awaitable<core::ChatResponse> TokenBudgetChatModel::invoke(std::vector<core::Message> messages,
                                                                 const core::ChatOptions& options) const {
  auto call = inner_->invoke(fit(std::move(messages), true), options);
  co_return co_await std::move(call);
}

asio::awaitable<core::ChatStreamPtr> TokenBudgetChatModel::stream(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) const {
  auto open = inner_->stream(fit(std::move(messages), false), options);
  co_return co_await std::move(open);
}

}  // namespace qv::resilience
