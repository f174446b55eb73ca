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

namespace qv::core {

// Parses `raw` as one JSON document; while that fails and corrections are
// left, asks `model` through fix_with_llm for a corrected text and parses
// that. At most max_retries model calls, one after the other. The last parse
// failure is Error::serialization; a failed model call ends the run at once.
asio::awaitable<Json> parse_json_with_retry(std::string raw, std::string instructions, ChatModelPtr model,
                                            std::uint64_t max_retries, ChatOptions options);

}  // namespace qv::core
