#include "core/llm_judge.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace qv::core {
namespace {

Json bounded_number() { return Json{{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}}; }

JudgeScore read_judge_score(const Json& value) {
  JudgeScore out;
  double score = 0.0;
  json::ValueReader r(value);
  json::FieldSet f{"score", "reasoning"};
  r.record(
      "struct JudgeScore",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: score = r.f64(); break;
            case 1: out.reasoning = r.string(); break;
            default: r.skip();
          }
        }
        f.require(0);
        f.require(1);
      },
      [&](json::SeqAccess& seq) {
        constexpr std::string_view kExpected = "struct JudgeScore with 2 elements";
        if (!seq.next()) throw json::invalid_length(0, kExpected);
        score = r.f64();
        if (!seq.next()) throw json::invalid_length(1, kExpected);
        out.reasoning = r.string();
      });
  out.score = static_cast<float>(score);
  return out;
}

}  // namespace

// Strict structured outputs refuse object schemas that allow extra members,
// so both schemas close their objects.
Json judge_score_schema() {
  Json score = bounded_number();
  score["description"] = "0.0 = wrong, 1.0 = fully correct";
  return Json{{"type", "object"},
              {"properties",
               {{"score", std::move(score)},
                {"reasoning", {{"type", "string"}, {"description", "\u22642 sentences explaining the score"}}}}},
              {"required", {"score", "reasoning"}},
              {"additionalProperties", false}};
}

Json pairwise_schema() {
  return Json{
      {"type", "object"},
      {"properties",
       {{"winner",
         {{"type", "string"},
          {"enum", {"A", "B", "tie"}},
          {"description", "Which candidate is better, or 'tie'."}}},
        {"confidence", bounded_number()},
        {"reason", {{"type", "string"}, {"description", "\u22642 sentences."}}}}},
      {"required", {"winner", "confidence", "reason"}},
      {"additionalProperties", false}};
}

LlmJudge llm_judge_new(ChatModelPtr model, std::optional<std::string> criteria) {
  return LlmJudge{criteria.value_or(std::string(kJudgeDefaultCriteria)),
                  std::make_shared<StructuredChatModel>("JudgeScore", judge_score_schema(), std::move(model), true)};
}

PairwiseEvaluator pairwise_evaluator_new(ChatModelPtr model, std::optional<std::string> criteria) {
  return PairwiseEvaluator{
      criteria.value_or(std::string(kPairwiseDefaultCriteria)),
      std::make_shared<StructuredChatModel>("PairwiseJudgement", pairwise_schema(), std::move(model), true)};
}

asio::awaitable<JudgeScore> llm_judge_score(const LlmJudge& judge, std::string prediction, std::string reference) {
  auto structured = judge.structured;
  std::string user = "Criteria:\n" + judge.criteria + "\n\n---\n\nReference answer:\n" + reference +
                     "\n\n---\n\nPrediction:\n" + prediction + "\n\nScore the prediction.";
  std::vector<Message> conversation;
  conversation.push_back(Message::system(std::string(kJudgeSystemPrompt)));
  conversation.push_back(Message::user(std::move(user)));
  const ChatOptions options{};
  Json reply = co_await structured->invoke_structured(std::move(conversation), options);
  JudgeScore score;
  try {
    score = read_judge_score(reply);
  } catch (const json::JsonError& e) {
    throw Error::parse("LlmJudge: malformed JudgeScore: " + e.display());
  }
  if (!std::isfinite(score.score) || score.score < 0.0f || score.score > 1.0f)
    throw Error::parse(fmt::format("LlmJudge: score {} out of [0.0, 1.0]", score.score));
  co_return score;
}

}  // namespace qv::core
