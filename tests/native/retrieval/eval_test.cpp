#include <gtest/gtest.h>

#include <cmath>

#include "llm_fakes.hpp"
#include "retrieval/eval_retrieval.hpp"
#include "retrieval/eval_gen.hpp"
#include "rt/runtime.hpp"
#include "trace/trace.hpp"

namespace qv {
namespace {

// Keeps the messages of the warnings it receives.
class Warnings : public trace::Subscriber {
 public:
  bool enabled(trace::Level level, std::string_view) const override { return level == trace::Level::Warn; }
  void on_event(const trace::Event& e) override {
    std::lock_guard lock(mu);
    messages.emplace_back(e.message);
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

using namespace retrieval;
using testing::doc;

TEST(Metrics, Table) {
  struct Case {
    std::vector<std::string> returned;
    IdSet relevant;
    std::uint64_t k;
    double recall, rr, ndcg;
  } cases[] = {
      {{"y", "x", "x", "w"}, {"x", "z"}, 3, 0.5, 0.5, (1 / std::log2(3) + 0.5) / (1 + 1 / std::log2(3))},
      {{"a"}, {}, 3, 1.0, 0.0, 1.0},
      {{"a"}, {"a"}, 0, 0.0, 0.0, 1.0},
      {{"x", "x"}, {"x"}, 2, 1.0, 1.0, 1 + 1 / std::log2(3)},
      {{"x", "a", "y", "b"}, {"a", "b"}, 10, 1.0, 0.5, (1 / std::log2(3) + 1 / std::log2(5)) / (1 + 1 / std::log2(3))},
      {{"x", "a", "y", "b"}, {"a", "b"}, 2, 0.5, 0.5, (1 / std::log2(3)) / (1 + 1 / std::log2(3))},
      {{"a"}, {"a", "b"}, 5, 0.5, 1.0, 1 / (1 + 1 / std::log2(3))},
      {{"", "a"}, {""}, 5, 1.0, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(recall_at_k(c.returned, c.relevant, c.k), c.recall);
    EXPECT_DOUBLE_EQ(reciprocal_rank_at_k(c.returned, c.relevant, c.k), c.rr);
    EXPECT_DOUBLE_EQ(ndcg_at_k(c.returned, c.relevant, c.k), c.ndcg);
  }
  EXPECT_NEAR(ndcg_at_k({"x", "a", "y", "b"}, {"a", "b"}, 10), 0.6509, 1e-4);
  EXPECT_NEAR(ndcg_at_k({"x", "x"}, {"x"}, 2), 1.6309, 1e-4);
}

TEST(EvaluateRetrieval, PositionOrderRepeatsAndErrors) {
  auto base = std::make_shared<testing::TableRetriever>();
  base->table["slow"] = {{doc("", "a")}, std::nullopt, 40};
  base->table["fast"] = {{doc("", "b"), doc("no id")}, std::nullopt, 0};
  auto report = rt::block_on(evaluate_retrieval(
      base, {{"slow", {"a"}}, {"fast", {"a"}}, {"slow", {"b"}}, {"fast", {}}}, 5, 8));
  ASSERT_EQ(report.per_query.size(), 4u);
  // Each entry keeps its own place and scores, repeated query or not.
  EXPECT_EQ(report.per_query[0].query, "slow");
  EXPECT_DOUBLE_EQ(report.per_query[0].recall, 1.0);
  EXPECT_DOUBLE_EQ(report.per_query[1].recall, 0.0);
  EXPECT_EQ(report.per_query[1].returned_ids, (std::vector<std::string>{"b", ""}));
  EXPECT_DOUBLE_EQ(report.per_query[2].recall, 0.0);
  EXPECT_DOUBLE_EQ(report.per_query[3].recall, 1.0);
  EXPECT_DOUBLE_EQ(report.recall_macro, 0.5);

  base->table["bad"].error = Error::timeout();
  try {
    rt::block_on(evaluate_retrieval(base, {{"fast", {}}, {"bad", {}}}, 5, 0));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("other: eval task: ") + Error::timeout().what());
  }
  EXPECT_THROW(rt::block_on(evaluate_retrieval(base, {}, 5, 1)), Error);
}

TEST(Judge, ReplyTable) {
  for (std::string yes : {"1", " 1\n", "1.", "10", "Yes", "YES.", "yes it does"})
    EXPECT_EQ(parse_judge_reply(yes), 1.0) << yes;
  for (std::string no : {"0", "no", "2", "ye", "", "  ", "The answer is 1", "True", "01"})
    EXPECT_EQ(parse_judge_reply(no), 0.0) << no;
}

TEST(Judge, Prompts) {
  EXPECT_EQ(build_faithfulness_prompt({"a", "b"}, "c"),
            "CONTEXTS:\n[1] a\n\n[2] b\n\nANSWER:\nc\n\nCriterion: every factual claim in the ANSWER is supported by "
            "the CONTEXTS. Reply 1 if supported, 0 if any claim is unsupported or contradicted.");
  EXPECT_EQ(build_faithfulness_prompt({}, "c").rfind("CONTEXTS:\n\n\nANSWER:\nc", 0), 0u);
}

TEST(EvaluateGeneration, CallsMacrosAndDeadJudge) {
  auto judge = std::make_shared<testing::FnModel>();
  judge->reply = [](const std::string& user) {
    if (user.rfind("QUERY:\nq2", 0) == 0 && user.find("REFERENCE") != std::string::npos) return std::string("0");
    if (user.find("ANSWER:\nslow") != std::string::npos) return std::string("!sleep 30 1");
    return std::string("1");
  };
  std::vector<GenerationCase> cases = {
      {"q1", "slow", {"c"}, std::string("r")}, {"q2", "a", {}, std::string("r")}, {"q3", "a", {}, std::nullopt}};
  auto report = rt::block_on(evaluate_generation(judge, cases, 8, false));
  ASSERT_EQ(report.per_case.size(), 3u);
  EXPECT_EQ(report.per_case[0].query, "q1");
  EXPECT_EQ(report.per_case[0].correctness, 1.0);
  EXPECT_EQ(report.per_case[1].correctness, 0.0);
  EXPECT_FALSE(report.per_case[2].correctness.has_value());
  EXPECT_EQ(report.correctness_macro, 0.5);
  EXPECT_EQ(judge->calls.size(), 8u);
  const auto& call = judge->calls[0];
  EXPECT_EQ(core::message_text(call.messages[0]), kJudgeDigitPrompt);
  EXPECT_EQ(*call.options.max_tokens, 8u);

  judge->calls.clear();
  auto skipped = rt::block_on(evaluate_generation(judge, cases, 0, true));
  EXPECT_EQ(judge->calls.size(), 6u);
  EXPECT_FALSE(skipped.correctness_macro.has_value());

  auto dead = std::make_shared<testing::FnModel>();
  dead->reply = [](const std::string& user) { return "!err judge down " + user.substr(0, 12); };
  try {
    rt::block_on(evaluate_generation(dead, cases, 8, false));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "other: judge down CONTEXTS:\n[1");
  }
  // A case whose judge dies (not a judge error) ends the evaluation.
  auto faulty = std::make_shared<testing::FnModel>();
  faulty->reply = [](const std::string&) { return std::string("!fault"); };
  try {
    rt::block_on(evaluate_generation(faulty, cases, 8, false));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("other: eval task join: task ", 0), 0u) << e.what();
  }
  // Partial failures score 0.0 and the report still comes back.
  auto flaky = std::make_shared<testing::FnModel>();
  flaky->reply = [](const std::string& user) {
    return user.rfind("CONTEXTS", 0) == 0 ? std::string("!err x") : std::string("yes");
  };
  auto warnings = std::make_shared<Warnings>();
  trace::ScopedSubscriber scope(warnings);
  auto partial = rt::block_on(evaluate_generation(flaky, cases, 2, false));
  EXPECT_EQ(warnings->messages, std::vector<std::string>{"evaluate_generation: failed judge calls scored 0.0"});
  EXPECT_EQ(partial.faithfulness_macro, 0.0);
  EXPECT_EQ(partial.answer_relevance_macro, 1.0);
}

}  // namespace
}  // namespace qv
