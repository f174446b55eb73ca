// The error body of OpenAI-compatible endpoints, {"error": {"message", "code"}},
// and the rule that turns an unsuccessful reply into the tool's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace qv::tools {

// The `message` of a well-formed error body (nothing but white space
// around it), else none.
std::optional<std::string> decode_openai_error_message(std::string_view body);

// Error::provider("{tool} {status}: {message or whole body as text}"), e.g.
// tool "tts" gives "tts 401: Invalid API key".
qv::Error openai_error(std::string_view tool, int status, std::string_view body);

}  // namespace qv::tools
