#include "core/react_parser.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace {

using qv::core::parse_react_step;
using qv::core::ReActAction;
using qv::core::ReActFinal;
using Json = nlohmann::json;

struct ActionCase {
  const char* label;
  const char* text;
  std::optional<std::string> thought;
  const char* tool;
  Json input;
};

TEST(ReactParser, ActionsFromTheirFieldTable) {
  const ActionCase cases[] = {
      {"plain", "Thought: I need the weather.\nAction: get_weather\nAction Input: {\"city\": \"Paris\"}",
       "I need the weather.", "get_weather", Json{{"city", "Paris"}}},
      {"labels fold case", "thought: x\nACTION: t\naction input: y", "x", "t", "y"},
      {"bold label", "**Action:** search\nAction Input: 1", std::nullopt, "search", 1},
      {"blank before colon", "Action :search\nAction Input: 1", std::nullopt, "search", 1},
      {"heading mark", "## Action: search\n### Action Input: 1", std::nullopt, "search", 1},
      {"Thoughts is not Thought", "Thoughts: x\nAction: t\nAction Input: 1", std::nullopt, "t", 1},
      {"observation ends the input",
       "Action: search\nAction Input: {\"q\": 1}\nObservation: anything\nThought: more", "more", "search",
       Json{{"q", 1}}},
      {"mid-line labels never cut", "Thought: a. Action: t Action Input: 5", "a. Action: t Action Input: 5",
       "t Action Input: 5", 5},
      {"fence with tag", "Action: t\nAction Input: ```json\n{\"a\": [1, 2]}\n```", std::nullopt, "t",
       Json{{"a", {1, 2}}}},
      {"fence on one line", "Action: t\nAction Input: ```{\"a\": 1}```", std::nullopt, "t", Json{{"a", 1}}},
      {"tag on the only line", "Action: t\nAction Input: ```json {\"a\": 1}```", std::nullopt, "t",
       "json {\"a\": 1}"},
      {"unclosed fence", "Action: t\nAction Input: ```json\n{\"a\": 1}", std::nullopt, "t",
       "```json\n{\"a\": 1}"},
      {"empty fence", "Action: t\nAction Input: ``````", std::nullopt, "t", ""},
      {"quoted string", "Action: t\nAction Input: \"hi there\"", std::nullopt, "t", "hi there"},
      {"number", "Action: t\nAction Input: 42", std::nullopt, "t", 42},
      {"boolean", "Action: t\nAction Input: true", std::nullopt, "t", true},
      {"null", "Action: t\nAction Input: null", std::nullopt, "t", nullptr},
      {"bare word", "Action: t\nAction Input: Paris", std::nullopt, "t", "Paris"},
      {"tool kept as written", "Action: \"Search\"\nAction Input: x", std::nullopt, "\"Search\"", "x"},
      {"CRLF lines", "Thought: t1\r\nAction: a\r\nAction Input: 3\r\n", "t1", "a", 3},
      {"first label wins though empty", "Thought:\nThought: later\nAction: a\nAction Input: 1", std::nullopt, "a",
       1},
  };
  for (const auto& c : cases) {
    auto step = parse_react_step(c.text);
    ASSERT_TRUE(std::holds_alternative<ReActAction>(step)) << c.label;
    const auto& a = std::get<ReActAction>(step);
    EXPECT_EQ(a.thought, c.thought) << c.label;
    EXPECT_EQ(a.tool, c.tool) << c.label;
    EXPECT_EQ(a.input, c.input) << c.label;
    EXPECT_EQ(qv::core::react_step_kind(step), "action");
  }
}

TEST(ReactParser, FinalAnswerWinsWhereverItStands) {
  const char* texts[] = {
      "Thought: done\nAction: t\nAction Input: 1\nFinal Answer: 4",
      "Thought: done\nFinal Answer: 4\nAction: t\nAction Input: 1",
  };
  for (const char* text : texts) {
    auto step = parse_react_step(text);
    ASSERT_TRUE(std::holds_alternative<ReActFinal>(step)) << text;
    EXPECT_EQ(std::get<ReActFinal>(step).answer, "4");
    EXPECT_EQ(std::get<ReActFinal>(step).thought, std::optional<std::string>("done"));
    EXPECT_EQ(qv::core::react_step_kind(step), "final");
  }
  auto multi = parse_react_step("Final Answer: line one\nline two\n\n");
  EXPECT_EQ(std::get<ReActFinal>(multi).answer, "line one\nline two");
}

TEST(ReactParser, FailuresCarryTheirTexts) {
  const std::string long_text(250, 'z');
  const std::string accented = std::string(99, 'a') + "\xC3\xA9" + "tail";  // 'é' spans bytes 99..100
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "},
      {"Final Answer:", "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "
                        "Final Answer:"},
      {long_text, "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in " +
                      std::string(100, 'z') + "..."},
      {accented, "parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in " +
                     std::string(99, 'a') + "..."},
      {"Action:\nAction Input: x", "parse error: ReAct parse: found `Action Input:` but no `Action:`"},
      {"Action: t\nThought: x", "parse error: ReAct parse: found `Action:` but no `Action Input:`"},
  };
  for (const auto& c : cases) {
    try {
      parse_react_step(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.kind(), qv::ErrorKind::Parse);
      EXPECT_EQ(e.display(), c.message);
    }
  }
}

TEST(ReactFormatInstructions, ListsToolsBeforeTheGrammar) {
  const std::string head = "You have access to the following tools:\n";
  const std::string none = qv::core::react_format_instructions({});
  const std::string no_tools_line = "(no tools available \u2014 you must respond with Final Answer only)";
  EXPECT_EQ(no_tools_line.size(), 64u);
  ASSERT_EQ(none.substr(0, head.size() + no_tools_line.size()), head + no_tools_line);
  const std::string grammar = none.substr(head.size() + no_tools_line.size());
  EXPECT_EQ(grammar.size(), 481u);
  EXPECT_EQ(grammar.substr(0, 2), "\n\n");
  EXPECT_NE(grammar.back(), '\n');
  EXPECT_EQ(qv::core::react_format_instructions({"a: b", "c: d"}), head + "- a: b\n- c: d" + grammar);
}

}  // namespace
