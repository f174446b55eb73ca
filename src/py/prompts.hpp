// quorvane.prompts: chat prompt templates and prompt values.
#pragma once

#include <optional>

#include "core/prompt_template.hpp"
#include "core/skill_loader.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct ChatPromptTemplateObject {
  core::ChatPromptTemplate value;
};

// Holding its items, or consumed (nullopt).
struct PromptValueObject {
  std::optional<core::PromptValue> value;
};

struct SkillObject {
  core::Skill value;
};

struct SystemPromptBuilderObject {
  core::SystemPromptBuilder value;
};

template <>
ClassDef& class_def<ChatPromptTemplateObject>();
template <>
ClassDef& class_def<SkillObject>();
template <>
ClassDef& class_def<SystemPromptBuilderObject>();
template <>
ClassDef& class_def<PromptValueObject>();

PyMethodDef* load_agents_md_def();
PyMethodDef* load_skills_dir_def();

}  // namespace qv::py
