// Chat prompt templates: role messages in Jinja syntax mixed with named
// placeholder slots for whole lists of messages, plus partial variables.
// Rendering gives a PromptValue whose slots are filled by name and which
// then flattens into the messages for a chat model.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/model.hpp"

namespace qv::core {

struct PromptRoleEntry {
  Role role = Role::User;
  std::string template_text;
  bool operator==(const PromptRoleEntry&) const = default;
};

struct PromptSlot {
  std::string name;
  bool optional = false;
  bool operator==(const PromptSlot&) const = default;
};

struct ChatPromptTemplate {
  std::vector<std::variant<PromptRoleEntry, PromptSlot>> entries;
  std::map<std::string, Json> partials;
};

// Rendered messages and still-open slots, in entry order.
struct PromptValue {
  std::vector<std::variant<Message, PromptSlot>> items;
};

// Partials overridden by the members of `variables` (a non-object adds
// nothing); each role entry compiled as "<string>" and rendered with strict
// undefined names. Throws Error::template_error with the engine's text.
PromptValue prompt_template_format(const ChatPromptTemplate& t, const Json& variables);

// Every open slot named `name` is replaced by copies of `messages`. When none
// matches, throws Error::other and `value` is left as it was.
void prompt_value_fill_placeholder(PromptValue& value, std::string_view name, const std::vector<Message>& messages);

// The messages, open optional slots dropped; an open required slot throws.
std::vector<Message> prompt_value_into_messages(const PromptValue& value);

std::vector<std::string> prompt_template_placeholder_names(const ChatPromptTemplate& t);

// a's entries then b's; b's partials win.
ChatPromptTemplate prompt_template_concat(const ChatPromptTemplate& a, const ChatPromptTemplate& b);

// The dict form {"messages": [...], "partials"?: {...}} and its JSON text.
Json prompt_template_to_value(const ChatPromptTemplate& t);
std::string prompt_template_to_json(const ChatPromptTemplate& t);
// Readers accept every role the writer writes, "tool" included, so a saved
// template always loads again.
ChatPromptTemplate prompt_template_from_json_value(const Json& value);
ChatPromptTemplate prompt_template_from_json(std::string_view text);

}  // namespace qv::core
