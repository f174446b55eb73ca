#include "retrieval/llm_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/message_text.hpp"
#include "text/unicode.hpp"

namespace qv::retrieval {

core::ChatOptions llm_options(std::uint32_t max_tokens) {
  core::ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = max_tokens;
  return options;
}

std::vector<core::Message> llm_messages(std::string_view system, std::string_view user) {
  std::vector<core::Message> messages;
  messages.push_back(core::message_from_text(core::Role::System, system));
  messages.push_back(core::message_from_text(core::Role::User, user));
  return messages;
}

boost::asio::awaitable<std::string> ask_text(core::ChatModelPtr llm, std::string system, std::string user,
                                             std::uint32_t max_tokens) {
  const core::ChatOptions options = llm_options(max_tokens);
  std::vector<core::Message> messages = llm_messages(system, user);
  auto call = llm->invoke(std::move(messages), options);
  core::ChatResponse reply = co_await std::move(call);
  co_return core::message_text(reply.message);
}

void sort_by_score(std::vector<core::Document>& docs) {
  if (docs.size() < 2) return;
  std::stable_sort(docs.begin(), docs.end(), [](const core::Document& a, const core::Document& b) {
    const float x = a.score.value_or(0.0f);
    const float y = b.score.value_or(0.0f);
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

std::uint64_t saturating_mul(std::uint64_t k, std::uint64_t factor) noexcept {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(k, factor, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace qv::retrieval
