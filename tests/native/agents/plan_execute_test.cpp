#include <gtest/gtest.h>

#include "agents/plan_execute.hpp"

namespace qv::agents {
namespace {

using Steps = std::vector<std::string>;

TEST(PlanExecute, PlanParsing) {
  struct Case {
    std::string reply;
    Steps steps;
  };
  const std::vector<Case> cases = {
      {"1. Find the file\n2) Read it\n- Summarise\n", {"Find the file", "Read it", "Summarise"}},
      {"\r\n  \n1.\n - \n\u2022\n", {}},
      {"", {}},
      {"Intro line\r\n* a\r\n10. b", {"Intro line", "a", "b"}},
      {"\u2022 bullet \u3000\n3.5 keeps its words", {"bullet", "keeps its words"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_execute_plan_helper(c.reply), c.steps) << c.reply;
}

TEST(PlanExecute, StepPrompt) {
  EXPECT_EQ(plan_execute_step_prompt("Write a report", {"Gather data", "Write it"}, 1, "data: 3 rows", "Write it"),
            "Original task:\nWrite a report\n\nFull plan:\n1. Gather data\n2. Write it\n"
            "\nPrior step outputs:data: 3 rows\n"
            "\nNow execute step 2 of 2:\nWrite it\n\nOutput ONLY the result of this step.");
  // Blank prior outputs leave the section out; an empty plan lists nothing.
  for (const char* prior : {"", " \n\t"}) {
    EXPECT_EQ(plan_execute_step_prompt("T", {"a"}, 0, prior, "a"),
              "Original task:\nT\n\nFull plan:\n1. a\n\nNow execute step 1 of 1:\na\n\nOutput ONLY the result of "
              "this step.");
  }
  EXPECT_EQ(plan_execute_step_prompt("T", {}, 0, "", "s"),
            "Original task:\nT\n\nFull plan:\n\n\nNow execute step 1 of 0:\ns\n\nOutput ONLY the result of this step.");
  // Prior outputs are kept untrimmed.
  EXPECT_NE(plan_execute_step_prompt("T", {"a"}, 0, " x \n", "a").find("Prior step outputs: x \n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::agents
