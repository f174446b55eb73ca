// JSON forms of the message records.
//
// Text form: compact, keys in declaration order ("role", "content",
// "tool_calls" only when non-empty, "tool_call_id"/"name" only when set,
// "cache" only when true). Value form: the same members in a JSON value,
// whose objects list keys sorted.
//
// Readers are strict: unknown keys are skipped, a repeated known key fails
// with "duplicate field `k`", a missing required one with "missing field `k`",
// wrong types with "invalid type: <found>, expected <wanted>", unknown tags
// with "unknown variant `v`, expected ...". They stop at the first error and
// throw qv::Error::serialization(message); `Error::detail()` is the bare
// reader message (the text form ends it with " at line L column C") for
// callers that wrap it in their own text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace qv::json {
class Reader;
}

namespace qv::core {

// Text form.
std::string message_to_json(const Message& message);
Message message_from_json(std::string_view text);

// Value form.
Json message_to_json_value(const Message& message);
Message message_from_json_value(const Json& value);
// A JSON array of message objects.
Json messages_to_json_value(const std::vector<Message>& messages);
std::vector<Message> messages_from_json_value(const Json& value);

// {"iterations": n, "messages": [...]}. Reading: a missing "messages" gives
// no messages, a missing "iterations" gives 0.
Json agent_state_to_json_value(const AgentState& state);
AgentState agent_state_from_json_value(const Json& value);

// Reads the value of a message's "content" key: a JSON array of content
// parts (objects tagged by "type", or arrays whose first element is the tag),
// in order. Throws the reader's qv::json::JsonError (not qv::Error), so it
// can serve inside other record readers.
std::vector<ContentPart> content_parts_from_json(json::Reader& reader);
// Reads one message record from `reader` (same rules, same error type).
Message read_message(json::Reader& reader);

// Compact text of one content part / tool call, tag first ("type", "kind").
std::string content_part_to_json(const ContentPart& part);
std::string tool_call_to_json(const ToolCall& call);

}  // namespace qv::core
