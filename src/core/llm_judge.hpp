// The LLM judge (a score in [0, 1] and a short reasoning for a prediction
// against a reference) and the pairwise evaluator record, both bound to a
// fixed JSON Schema through the structured chat model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/structured.hpp"

namespace qv::core {

inline constexpr std::string_view kJudgeDefaultCriteria =
    "Does the prediction match the reference answer in meaning and factual content? Paraphrases count as correct. "
    "Missing key facts, factual errors, or off-topic content should lower the score.";
inline constexpr std::string_view kPairwiseDefaultCriteria =
    "Pick the response that better answers the user's input \u2014 accuracy, completeness, helpfulness, and absence "
    "of hallucinations matter. Treat tone differences as ties unless the criteria say otherwise.";
inline constexpr std::string_view kJudgeSystemPrompt =
    "You are a strict evaluator. Score how well a prediction matches a reference answer on a 0.0\u20131.0 scale "
    "based on the given criteria. Return ONLY the JSON object specified by the schema. Keep reasoning short "
    "(\u22642 sentences).";

struct JudgeScore {
  float score = 0.0f;
  std::string reasoning;
};

struct LlmJudge {
  std::string criteria;
  std::shared_ptr<StructuredChatModel> structured;  // "JudgeScore", strict
};

struct PairwiseEvaluator {
  std::string criteria;
  std::shared_ptr<StructuredChatModel> structured;  // "PairwiseJudgement", strict
};

Json judge_score_schema();
Json pairwise_schema();

// Absent criteria take the default; given ones (even empty) are kept.
LlmJudge llm_judge_new(ChatModelPtr model, std::optional<std::string> criteria);
PairwiseEvaluator pairwise_evaluator_new(ChatModelPtr model, std::optional<std::string> criteria);

// Throws Error::parse for a reply of the wrong shape or a score outside [0, 1].
asio::awaitable<JudgeScore> llm_judge_score(const LlmJudge& judge, std::string prediction, std::string reference);

}  // namespace qv::core
