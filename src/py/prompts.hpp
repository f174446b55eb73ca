// quorvane.prompts: chat prompt templates and prompt values.
#pragma once

#include <optional>

#include "core/prompt_template.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct ChatPromptTemplateObject {
  core::ChatPromptTemplate value;
};

// Holding its items, or consumed (nullopt).
struct PromptValueObject {
  std::optional<core::PromptValue> value;
};

template <>
ClassDef& class_def<ChatPromptTemplateObject>();
template <>
ClassDef& class_def<PromptValueObject>();

}  // namespace qv::py
