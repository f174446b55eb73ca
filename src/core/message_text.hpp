// The plain text of a message, and messages of one text part. `message_text`
// itself is declared beside `Message` in core/model.hpp (ChatResponse uses it);
// including this header is the one way in for callers of all three.
#pragma once

#include <string_view>

#include "core/model.hpp"

namespace qv::core {

// A system message of exactly one text part (also when `text` is empty); no
// tool calls, ids or name, cache flag off.
Message system_message(std::string_view text);

// A message of `role` built the same way.
Message message_from_text(Role role, std::string_view text);

}  // namespace qv::core
