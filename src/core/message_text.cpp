#include "core/message_text.hpp"

namespace qv::core {

Message system_message(std::string_view text) { return Message::of(Role::System, std::string(text)); }

Message message_from_text(Role role, std::string_view text) { return Message::of(role, std::string(text)); }

}  // namespace qv::core
