// quorvane.prompts: chat prompt templates and prompt values.
#pragma once

#include <optional>

#include <memory>

#include "core/example_selector.hpp"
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

struct FewShotChatPromptTemplateObject {
  core::FewShotTemplate value;
};

struct LengthBasedExampleSelectorObject {
  core::LengthSelector value;
};

struct SemanticSimilarityExampleSelectorObject {
  std::shared_ptr<const core::SemanticSelector> value;
};

template <>
ClassDef& class_def<ChatPromptTemplateObject>();
template <>
ClassDef& class_def<FewShotChatPromptTemplateObject>();
template <>
ClassDef& class_def<LengthBasedExampleSelectorObject>();
template <>
ClassDef& class_def<SemanticSimilarityExampleSelectorObject>();
template <>
ClassDef& class_def<SkillObject>();
template <>
ClassDef& class_def<SystemPromptBuilderObject>();
template <>
ClassDef& class_def<PromptValueObject>();

PyMethodDef* load_agents_md_def();
PyMethodDef* load_skills_dir_def();

}  // namespace qv::py
