// quorvane.tokenizers: token counting and trimming by model name.
#pragma once

#include <vector>

#include "core/model.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

// Plain message dicts {"role": exact role name, "content": str} to messages
// of one text part; other keys are ignored, the first bad item raises.
std::vector<core::Message> plain_messages_from_py(PyObject* list);
// Messages as new {"role", "content"} dicts, content the joined text.
Ref plain_messages_to_py(const std::vector<core::Message>& messages);

PyMethodDef* count_tokens_def();
PyMethodDef* count_message_tokens_def();
PyMethodDef* trim_messages_def();

}  // namespace qv::py
