#include "retrieval/llm_common.hpp"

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

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace qv::retrieval
