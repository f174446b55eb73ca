// Marking provider prompt-cache breakpoints on the messages a fixed policy
// picks, before every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/model.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

struct PromptCachePolicy {
  bool cache_system = true;                              // the first system message
  std::optional<std::uint64_t> cache_last_user_if_over;  // bytes of the last user message's text
  std::vector<std::uint64_t> cache_indices;              // positions; those past the end are ignored
};

// Only ever sets flags, never clears one.
void apply_prompt_cache_policy(const PromptCachePolicy& policy, std::vector<core::Message>& messages);

class PromptCachingChatModel final : public core::ChatModel {
 public:
  PromptCachingChatModel(core::ChatModelPtr inner, PromptCachePolicy policy)
      : inner_(std::move(inner)), policy_(std::move(policy)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override {
    apply_prompt_cache_policy(policy_, messages);
    return inner_->invoke(std::move(messages), options);
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    apply_prompt_cache_policy(policy_, messages);
    return inner_->stream(std::move(messages), options);
  }

 private:
  core::ChatModelPtr inner_;
  PromptCachePolicy policy_;
};

}  // namespace qv::resilience
