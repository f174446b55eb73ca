// MessagePack form of the message records (write only).
//
// Records are arrays of their field values in declaration order, no field
// names; a field the JSON form omits is omitted here too (later fields move
// up). Tags of tagged unions are the first element, as the JSON form's
// strings: ["text", t], ["image", src], ["url", u], ["base64", mt, data].
// Integers, strings, arrays and maps take their smallest format, non-integer
// numbers are always float64, strings are never bin.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model.hpp"

namespace qv::json::msgpack {
class Encoder;
}

namespace qv::core {

using Bytes = std::vector<std::uint8_t>;

// [messages, iterations]; always starts with 0x92.
Bytes agent_state_to_msgpack(const AgentState& state);

// Appenders.
void message_to_msgpack(const Message& message, Bytes& out);
void content_part_to_msgpack(const ContentPart& part, Bytes& out);
void tool_call_to_msgpack(const ToolCall& call, Bytes& out);
void json_value_to_msgpack(const Json& value, Bytes& out);

// The last two message fields in the positional form: the name as a string
// (nil when unset), and the cache flag as true (0xc3). Callers write them
// only for a message that has a name / whose cache flag is on.
void write_message_name_field(json::msgpack::Encoder& enc, const std::optional<std::string>& name);
void write_message_cache_field(json::msgpack::Encoder& enc);

}  // namespace qv::core
