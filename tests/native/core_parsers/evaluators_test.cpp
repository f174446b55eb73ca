#include "core/evaluators.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../core/run_util.hpp"
#include "core/error.hpp"
#include "core/trajectory.hpp"
#include "scripted_model.hpp"
#include "text/unicode.hpp"

namespace {

using qv::core::Json;
using qv::testing::run;

// The textbook two-row table, as the reference for the bit-parallel form.
std::size_t reference_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j - 1] + (a[i - 1] != b[j - 1]), prev[j] + 1, cur[j - 1] + 1});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(Levenshtein, Examples) {
  EXPECT_EQ(qv::core::levenshtein("flaw", "lawn"), 2u);
  EXPECT_EQ(qv::core::levenshtein("", "abc"), 3u);
  EXPECT_EQ(qv::core::levenshtein("abc", ""), 3u);
  EXPECT_EQ(qv::core::levenshtein("\xC3\xA9", "e"), 1u);
  EXPECT_EQ(qv::core::levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(static_cast<double>(qv::core::levenshtein_ratio("abc", "abd")), 0.6666666865348816);
  EXPECT_EQ(qv::core::levenshtein_ratio("", ""), 1.0f);
}

TEST(Levenshtein, BitParallelAgreesWithTheTableOnRandomTexts) {
  std::mt19937 rng(16);
  const std::vector<char32_t> alphabet = {U'a', U'b', U'c', U'\u00e9', U'\u4e2d', U'\U0001F600', U' '};
  for (int round = 0; round < 400; ++round) {
    // Lengths around and across the 64-character word edges.
    std::size_t n = rng() % 200, m = rng() % 200;
    std::vector<char32_t> a(n), b(m);
    std::size_t sigma = 1 + rng() % alphabet.size();
    for (auto& c : a) c = alphabet[rng() % sigma];
    for (auto& c : b) c = alphabet[rng() % sigma];
    ASSERT_EQ(qv::core::levenshtein_chars(a, b), reference_distance(a, b)) << n << "x" << m;
  }
  // Near-equal long texts: the distance fits the first narrow bands.
  for (int round = 0; round < 60; ++round) {
    std::vector<char32_t> a(64 + rng() % 1500);
    for (auto& c : a) c = alphabet[rng() % alphabet.size()];
    std::vector<char32_t> b;
    const unsigned rate = 2 + rng() % 40;  // one edit in `rate` characters
    for (char32_t c : a) {
      const unsigned r = rng() % (3 * rate);
      if (r == 0) continue;                                         // delete
      b.push_back(r == 1 ? alphabet[rng() % alphabet.size()] : c);  // substitute or keep
      if (r == 2) b.push_back(alphabet[rng() % alphabet.size()]);   // insert
    }
    ASSERT_EQ(qv::core::levenshtein_chars(a, b), reference_distance(a, b)) << a.size() << "x" << b.size();
    ASSERT_EQ(qv::core::levenshtein_chars(b, a), reference_distance(a, b));
  }
}

TEST(Metrics, JaccardExactAndJson) {
  struct J {
    const char* a;
    const char* b;
    float value;
  } jaccard[] = {
      {"", "", 1.0f}, {"The cat", "cat the", 1.0f}, {"cat.", "cat", 0.0f}, {"a b", "b c", 1.0f / 3.0f},
      {"", "x", 0.0f}, {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", 1.0f},  // final sigma
      {"a\xC2\xA0" "b", "b a", 1.0f},  // no-break space splits
  };
  for (const auto& c : jaccard) EXPECT_EQ(qv::core::jaccard_similarity(c.a, c.b), c.value) << c.a << "|" << c.b;
  EXPECT_EQ(static_cast<double>(qv::core::jaccard_similarity("a b", "b c")), 0.3333333432674408);

  EXPECT_TRUE(qv::core::exact_match("  Paris\n", "paris"));
  EXPECT_FALSE(qv::core::exact_match("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(qv::core::exact_match(" ", ""));

  EXPECT_TRUE(qv::core::json_validity("  [1, 2]\n"));
  EXPECT_FALSE(qv::core::json_validity("{"));
  EXPECT_FALSE(qv::core::json_validity(""));
}

// A call over many distinct tokens leaves the thread holding no more than a
// small call does: the grown table and token bytes go back when it ends.
TEST(Metrics, JaccardKeepsNoLargeTableBetweenCalls) {
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "token-number-" + std::to_string(i) + " ";
  EXPECT_EQ(qv::core::jaccard_similarity(big, big), 1.0f);
  EXPECT_LT(qv::core::jaccard_thread_bytes(), std::size_t{4} << 20);
  EXPECT_EQ(qv::core::jaccard_similarity("hello world", "world"), 0.5f);
  EXPECT_LT(qv::core::jaccard_thread_bytes(), std::size_t{4} << 20);
}

TEST(RegexMatch, CompilesOnceAndStopsRunaways) {
  EXPECT_TRUE(qv::core::regex_match("answer: 42", "\\d+"));
  EXPECT_FALSE(qv::core::regex_match("answer", "^\\d+$"));
  try {
    qv::core::regex_match("x", "(");
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Parse);
    EXPECT_EQ(e.display().rfind("parse error: invalid regex `(`: ", 0), 0u) << e.display();
  }
  // Catastrophic backtracking ends in an error, not a hang.
  const std::string subject(40, 'a');
  EXPECT_THROW(qv::core::regex_match(subject + "!", "^(a+)+$"), qv::Error);
}

TEST(Scorers, ScoresAndErrors) {
  struct Case {
    qv::core::ScorerPtr scorer;
    const char* name;
    std::string output;
    std::optional<std::string> expected;
    double score;
  } cases[] = {
      {qv::core::exact_match_scorer(), "exact_match", "  Paris\n", "paris", 1.0},
      {qv::core::jaccard_scorer(), "jaccard", "a b", "b c", static_cast<double>(1.0f / 3.0f)},
      {qv::core::levenshtein_scorer(), "levenshtein", "", "", 1.0},
      {qv::core::levenshtein_scorer(), "levenshtein", "abc", "abd", 0.6666666865348816},
      {qv::core::contains_all_scorer({}), "contains_all", "x", std::nullopt, 1.0},
      {qv::core::contains_all_scorer({"a", ""}), "contains_all", "cat", std::nullopt, 1.0},
      {qv::core::contains_all_scorer({"a", "B"}), "contains_all", "ab", std::nullopt, 0.0},
      {qv::core::regex_scorer("b+"), "regex", "abbc", std::nullopt, 1.0},
      {qv::core::regex_scorer("z"), "regex", "abbc", std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.scorer->name(), c.name);
    auto out = run(c.scorer->score("input", c.output, c.expected));
    EXPECT_EQ(out.score, c.score) << c.name << " " << c.output;
    EXPECT_FALSE(out.explanation);
  }
  struct Failure {
    qv::core::ScorerPtr scorer;
    const char* text;
  } failures[] = {
      {qv::core::exact_match_scorer(), "invalid input: ExactMatchScorer requires `expected`"},
      {qv::core::jaccard_scorer(), "invalid input: JaccardScorer requires `expected`"},
      {qv::core::levenshtein_scorer(), "invalid input: LevenshteinScorer requires `expected`"},
      {qv::core::llm_judge_scorer(std::make_shared<qv::testing::ScriptedModel>(), std::nullopt),
       "invalid input: LlmJudgeScorer requires `expected`"},
      {qv::core::regex_scorer("("), "invalid input: RegexScorer pattern: parse error: invalid regex `(`: "},
  };
  for (const auto& f : failures) {
    try {
      run(f.scorer->score("i", "o", std::nullopt));
      ADD_FAILURE() << f.text;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.display().rfind(f.text, 0), 0u) << e.display();
    }
  }
}

TEST(Aggregate, MeansPerScorer) {
  auto result = [](std::optional<std::string> error, Json scores) {
    qv::core::EvalCaseResult r;
    r.error = std::move(error);
    r.scores = std::move(scores);
    return r;
  };
  std::vector<qv::core::EvalCaseResult> results = {
      result(std::nullopt, {{"exact_match", {{"score", 1.0}}}, {"judge", {{"score", 1}}}}),
      result(std::nullopt, {{"exact_match", {{"score", 0.0}}}, {"judge", {{"score", nullptr}}}}),
      result("boom", {{"exact_match", {{"score", 1.0}}}, {"only_failed", {{"score", 1.0}}}}),
      result(std::nullopt, {{"big", {{"score", 1e308}}}}),
      result(std::nullopt, {{"big", {{"score", 1e308}}}}),
  };
  auto agg = qv::core::aggregate_eval_means(results);
  EXPECT_EQ(agg.n_cases, 5u);
  EXPECT_EQ(agg.n_errors, 1u);
  EXPECT_EQ(agg.means.dump(), R"({"big":null,"exact_match":0.5,"judge":0.5})");
  EXPECT_TRUE(agg.means["judge"].is_number_float());
}

TEST(Trajectory, PolicyTable) {
  using P = qv::core::TrajectoryPolicy;
  auto steps = [](std::vector<std::string> names) {
    std::vector<qv::core::TrajectoryStep> out;
    for (auto& n : names) out.push_back({n, Json{{"q", out.size()}}});
    return out;
  };
  struct Case {
    std::vector<std::string> actual, expected;
    double contains, exact, subseq, lev;
  } cases[] = {
      {{}, {}, 1.0, 1.0, 1.0, 1.0},
      {{"a"}, {}, 1.0, 0.0, 1.0, 0.0},
      {{""}, {}, 1.0, 0.0, 1.0, 1.0},
      {{}, {"search"}, 0.0, 0.0, 0.0, 0.0},
      {{}, {""}, 0.0, 0.0, 0.0, 1.0},
      {{"search", "search", "fetch"}, {"search", "fetch"}, 1.0, 0.0, 1.0, 1.0 - 7.0 / 19.0},
      {{"fetch", "search"}, {"search", "fetch"}, 1.0, 0.0, 0.5, 1.0 - 6.0 / 12.0},
      {{"search"}, {"search", "search"}, 1.0, 0.0, 0.5, 1.0 - 7.0 / 13.0},
      {{"search"}, {"Search"}, 0.0, 0.0, 0.0, 1.0 - 1.0 / 6.0},
      {{"a", "b"}, {"a", "b"}, 1.0, 1.0, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    auto a = steps(c.actual), e = steps(c.expected);
    EXPECT_DOUBLE_EQ(qv::core::evaluate_trajectory(a, e, P::ContainsAll), c.contains);
    EXPECT_DOUBLE_EQ(qv::core::evaluate_trajectory(a, e, P::ExactOrder), c.exact);
    EXPECT_DOUBLE_EQ(qv::core::evaluate_trajectory(a, e, P::Subsequence), c.subseq);
    EXPECT_NEAR(qv::core::evaluate_trajectory(a, e, P::Levenshtein), c.lev, 1e-12)
        << c.actual.size() << " vs " << c.expected.size();
  }
}

TEST(LlmJudge, PromptSchemaAndReplies) {
  auto model = std::make_shared<qv::testing::ScriptedModel>();
  auto judge = qv::core::llm_judge_new(model, std::nullopt);
  EXPECT_EQ(qv::core::kJudgeDefaultCriteria.size(), 188u);
  EXPECT_EQ(qv::core::kPairwiseDefaultCriteria.size(), 199u);
  EXPECT_EQ(qv::core::kJudgeSystemPrompt.size(), 224u);
  model->push_text(R"({"score": 1, "reasoning": "ok", "confidence": 0.3})");
  auto s = run(qv::core::llm_judge_score(judge, "pred", "ref"));
  EXPECT_EQ(s.score, 1.0f);
  EXPECT_EQ(s.reasoning, "ok");
  auto call = model->calls().at(0);
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0], qv::core::Message::system(std::string(qv::core::kJudgeSystemPrompt)));
  EXPECT_EQ(call.messages[1], qv::core::Message::user("Criteria:\n" + std::string(qv::core::kJudgeDefaultCriteria) +
                                                      "\n\n---\n\nReference answer:\nref\n\n---\n\nPrediction:\npred"
                                                      "\n\nScore the prediction."));
  const Json& format = *call.options.response_format;
  EXPECT_EQ(format["json_schema"]["name"], "JudgeScore");
  EXPECT_EQ(format["json_schema"]["strict"], true);
  // Strict structured outputs need closed objects.
  EXPECT_EQ(format["json_schema"]["schema"].dump(),
            R"({"additionalProperties":false,"properties":{"reasoning":{"description":")"
            "\u2264"
            R"(2 sentences explaining the score","type":"string"},"score":{"description":"0.0 = wrong, 1.0 = fully correct",)"
            R"("maximum":1.0,"minimum":0.0,"type":"number"}},"required":["score","reasoning"],"type":"object"})");

  auto empty = qv::core::llm_judge_new(model, std::string());
  model->push_text(R"([0.5, "array form"])");
  EXPECT_EQ(run(qv::core::llm_judge_score(empty, "p", "r")).score, 0.5f);
  EXPECT_EQ(qv::core::message_text(model->calls().at(1).messages[1]).substr(0, 16), "Criteria:\n\n\n---\n");

  struct Bad {
    const char* reply;
    const char* text;
  } bad[] = {
      {R"({"score": 0.5})", "parse error: LlmJudge: malformed JudgeScore: missing field `reasoning`"},
      {R"({"score": 2, "reasoning": "x"})", "parse error: LlmJudge: score 2 out of [0.0, 1.0]"},
      {R"({"score": -0.25, "reasoning": "x"})", "parse error: LlmJudge: score -0.25 out of [0.0, 1.0]"},
      {R"({"score": 1e300, "reasoning": "x"})", "parse error: LlmJudge: score inf out of [0.0, 1.0]"},
      {R"({"score": "1", "reasoning": "x"})", "parse error: LlmJudge: malformed JudgeScore: invalid type"},
      {"", "other: structured output: model returned empty content for schema `JudgeScore`"},
  };
  for (const auto& b : bad) {
    model->push_text(b.reply);
    try {
      run(qv::core::llm_judge_score(judge, "p", "r"));
      ADD_FAILURE() << b.reply;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.display().rfind(b.text, 0), 0u) << e.display();
    }
  }
  model->push_text(R"({"score": -0.0, "reasoning": "x"})");
  EXPECT_EQ(run(qv::core::llm_judge_score(judge, "p", "r")).score, 0.0f);

  auto pairwise = qv::core::pairwise_evaluator_new(model, std::nullopt);
  EXPECT_EQ(pairwise.structured->schema_name(), "PairwiseJudgement");
  EXPECT_EQ(pairwise.structured->schema()["additionalProperties"], false);
  EXPECT_EQ(pairwise.criteria, qv::core::kPairwiseDefaultCriteria);

  model->push_text(R"({"score": 0.25, "reasoning": "close"})");
  auto scored = run(qv::core::llm_judge_scorer(model, std::nullopt)->score("i", "o", std::string("e")));
  EXPECT_EQ(scored.score, 0.25);
  EXPECT_EQ(scored.explanation, std::optional<std::string>("close"));
}

}  // namespace
