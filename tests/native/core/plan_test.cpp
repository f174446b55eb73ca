#include "core/plan.hpp"

#include <gtest/gtest.h>

namespace {

using qv::core::plan_steps;

TEST(PlanSteps, OneLineTable) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"1. Search the web", {"Search the web"}},
      {"2) Summarise the results", {"Summarise the results"}},
      {"- Write the report", {"Write the report"}},
      {"  *\xE2\x80\xA2" "3. Step", {"Step"}},
      {"Step 1: search", {"Step 1: search"}},
      {"(a) search", {"(a) search"}},
      {"1.\tsearch", {"search"}},
      {"3.5 percent more", {"percent more"}},
      {"2.", {}},
      {"   ", {}},
      {"\xE3\x80\x80" "1. wide\xC2\xA0", {"wide"}},  // ideographic space, no-break space
      {"** bold", {"bold"}},
      {"", {}},
  };
  for (const auto& [line, steps] : cases) EXPECT_EQ(plan_steps(line), steps) << line;
}

TEST(PlanSteps, LinesAndLineEnds) {
  const std::vector<std::string> expected{"a", "b", "c"};
  EXPECT_EQ(plan_steps("1. a\n2. b\n3. c"), expected);
  EXPECT_EQ(plan_steps("1. a\r\n2. b\r\n3. c\r\n"), expected);
  EXPECT_EQ(plan_steps("1. a\n\n-\n 2. b\n3. c\n"), expected);
  EXPECT_TRUE(plan_steps("1.\n2)\n - \n\n").empty());

  qv::core::PlanSteps it("x\ny");
  EXPECT_EQ(it.next(), "x");
  EXPECT_EQ(it.next(), "y");
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);
}

}  // namespace
