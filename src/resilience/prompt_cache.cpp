#include "resilience/prompt_cache.hpp"

#include <algorithm>

namespace qv::resilience {

void apply_prompt_cache_policy(const PromptCachePolicy& policy, std::vector<core::Message>& messages) {
  using core::Role;
  if (policy.cache_system) {
    auto it = std::find_if(messages.begin(), messages.end(), [](const core::Message& m) { return m.role == Role::System; });
    if (it != messages.end()) it->cache = true;
  }
  if (policy.cache_last_user_if_over) {
    auto it = std::find_if(messages.rbegin(), messages.rend(), [](const core::Message& m) { return m.role == Role::User; });
    if (it != messages.rend() && core::message_text(*it).size() > *policy.cache_last_user_if_over) it->cache = true;
  }
  for (std::uint64_t i : policy.cache_indices)
    if (i < messages.size()) messages[static_cast<std::size_t>(i)].cache = true;
}

}  // namespace qv::resilience
