// One repair call: the failed output and its parse error go back to a model
// under a prompt that asks for the corrected output only.
#pragma once

#include <string>
#include <string_view>

#include "core/model.hpp"

namespace qv::core {

inline constexpr std::string_view kFixerSystemPrompt =
    "You are a strict output formatter. Given a previous output and the parse error it produced, return ONLY a "
    "corrected version. Do not explain, do not apologize, do not wrap in markdown.";

// The user text of the repair call (exposed for tests and callers that log it).
std::string fixer_user_text(std::string_view raw, std::string_view error, std::string_view format_instructions);

// The model's reply text, unjudged; the model's errors pass through.
asio::awaitable<std::string> fix_with_llm(std::string raw, std::string error, std::string format_instructions,
                                          ChatModelPtr model, const ChatOptions& options);

}  // namespace qv::core
