// Helpers shared by the retrievers, compressors and judges that consult a
// chat model: the two-message request and its options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/document.hpp"
#include "core/model.hpp"

namespace qv::retrieval {

// Options with only temperature 0.0 and `max_tokens` set.
core::ChatOptions llm_options(std::uint32_t max_tokens);

// A system message holding `system` and a user message holding `user`,
// each one text part.
std::vector<core::Message> llm_messages(std::string_view system, std::string_view user);

// One invoke with those messages; the reply's text.
boost::asio::awaitable<std::string> ask_text(core::ChatModelPtr llm, std::string system, std::string user,
                                             std::uint32_t max_tokens);

// Unicode white space trimmed at both ends.
std::string trimmed(std::string_view text);

}  // namespace qv::retrieval
