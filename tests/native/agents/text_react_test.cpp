// The prose ReAct agent: one golden sequence per way a run ends, the
// observation texts, and the set-up messages per flag.
#include <gtest/gtest.h>

#include <random>

#include <fmt/ranges.h>

#include "agents/text_react.hpp"
#include "core/react_parser.hpp"
#include "fakes.hpp"
#include "json/writer.hpp"

namespace qv::agents::testing {
namespace {

namespace tr = text_react;
using Lines = std::vector<std::string>;

std::string line(const TextReactEvent& event) {
  auto thought = [](const std::optional<std::string>& t) { return t ? *t : std::string("-"); };
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, tr::IterationStart>) return fmt::format("iteration_start {}", e.iteration);
        else if constexpr (std::is_same_v<E, tr::LlmResponse>) return fmt::format("llm_response {} {}", e.iteration, e.text);
        else if constexpr (std::is_same_v<E, tr::ParsedAction>)
          return fmt::format("parsed_action {} {} {} {}", e.iteration, thought(e.thought), e.tool, json::dump_compact(e.input));
        else if constexpr (std::is_same_v<E, tr::ParsedFinal>)
          return fmt::format("parsed_final {} {} {}", e.iteration, thought(e.thought), e.answer);
        else if constexpr (std::is_same_v<E, tr::ParseError>)
          return fmt::format("parse_error {} {} | {}", e.iteration, e.error, e.raw_response);
        else if constexpr (std::is_same_v<E, tr::ToolStart>)
          return fmt::format("tool_start {} {} {}", e.iteration, e.tool, json::dump_compact(e.input));
        else if constexpr (std::is_same_v<E, tr::ToolResult>)
          return fmt::format("tool_result {} {} {} {}", e.iteration, e.tool, e.observation, e.is_error);
        else if constexpr (std::is_same_v<E, tr::Final>) return fmt::format("final {} {}", e.answer, e.iterations);
        else if constexpr (std::is_same_v<E, tr::MaxIterations>) return fmt::format("max_iterations {}", e.iterations);
        else return fmt::format("tool_not_found {} {} [{}]", e.iteration, e.tool, fmt::join(e.available, ","));
      },
      event);
}

asio::awaitable<Lines> drain_on(rt::Stream<TextReactEvent>* stream) {
  Lines out;
  for (;;) {
    std::optional<TextReactEvent> event;
    std::optional<std::string> failure;
    try {
      event = co_await stream->next();
    } catch (const qv::Error& e) {
      failure = e.display();
    }
    if (failure) {
      out.push_back("error " + *failure);
      continue;
    }
    if (!event) break;
    EXPECT_TRUE(line(*event).starts_with(text_react_event_type(*event)));
    out.push_back(line(*event));
  }
  EXPECT_FALSE(co_await stream->next());
  co_return out;
}

// A model that replies with the given texts in turn (the last one repeats).
std::shared_ptr<ScriptedModel> replies(std::vector<std::string> texts) {
  return std::make_shared<ScriptedModel>([texts](std::size_t n, const std::vector<Message>&) -> ChatResponse {
    const std::string& t = texts.at(std::min(n, texts.size() - 1));
    if (t == "!fail") throw qv::Error::provider("down");
    return text_reply(t);
  });
}

TextReActConfig config(std::uint32_t turns, bool instructions = false, std::optional<std::string> prompt = {}) {
  TextReActConfig c;
  c.max_iterations = turns;
  c.auto_format_instructions = instructions;
  c.system_prompt = std::move(prompt);
  return c;
}

Lines run(std::shared_ptr<ScriptedModel> model, std::vector<core::ToolPtr> tools, TextReActConfig c,
          std::string input = "q") {
  auto agent = std::make_shared<const TextReActAgent>(text_react_agent_new(model, std::move(tools), std::move(c)));
  auto stream = text_react_agent_stream(agent, std::move(input));
  return rt::block_on(drain_on(stream.get()));
}

const std::string kAct = "Thought: look\nAction: lookup\nAction Input: {\"k\": 1}";

TEST(TextReAct, GoldenSequencePerEnding) {
  auto lookup = tool("lookup", [](const Json& a) { return Json{{"found", a.at("k")}, {"at", "x"}}; });
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::uint32_t turns;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"final at once", {"Final Answer: 42"}, 3,
       {"iteration_start 1", "llm_response 1 Final Answer: 42", "parsed_final 1 - 42", "final 42 1"}},
      {"a tool, then the answer", {kAct, "Thought: done\nFinal Answer: yes"}, 3,
       {"iteration_start 1", "llm_response 1 " + kAct, "parsed_action 1 look lookup {\"k\":1}",
        "tool_start 1 lookup {\"k\":1}", "tool_result 1 lookup {\"at\":\"x\",\"found\":1} false", "iteration_start 2",
        "llm_response 2 Thought: done\nFinal Answer: yes", "parsed_final 2 done yes", "final yes 2"}},
      {"unparseable", {"I think so"}, 3,
       {"iteration_start 1", "llm_response 1 I think so",
        "parse_error 1 parse error: ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in I think so "
        "| I think so"}},
      {"unknown tool", {"Action: other\nAction Input: x"}, 3,
       {"iteration_start 1", "llm_response 1 Action: other\nAction Input: x", "parsed_action 1 - other \"x\"",
        "tool_not_found 1 other [lookup]"}},
      {"out of turns", {kAct}, 1,
       {"iteration_start 1", "llm_response 1 " + kAct, "parsed_action 1 look lookup {\"k\":1}",
        "tool_start 1 lookup {\"k\":1}", "tool_result 1 lookup {\"at\":\"x\",\"found\":1} false", "max_iterations 1"}},
      {"no turns", {"Final Answer: never"}, 0, {"max_iterations 0"}},
      {"model failure", {kAct, "!fail"}, 3,
       {"iteration_start 1", "llm_response 1 " + kAct, "parsed_action 1 look lookup {\"k\":1}",
        "tool_start 1 lookup {\"k\":1}", "tool_result 1 lookup {\"at\":\"x\",\"found\":1} false", "iteration_start 2",
        "error provider error: down"}},
  };
  for (const auto& c : cases) {
    auto model = replies(c.texts);
    EXPECT_EQ(run(model, {lookup}, config(c.turns)), c.expected) << c.name;
    if (c.turns == 0) {
      EXPECT_EQ(model->calls(), 0u);
    }
  }
}

TEST(TextReAct, ObservationsGoBackAsUserMessages) {
  auto failing = std::make_shared<FnTool>("bad", [](Json) -> asio::awaitable<Json> {
    throw qv::Error::invalid_input("no such row");
  });
  std::vector<core::ToolPtr> tools = {tool("str", [](const Json&) { return Json("42"); }),
                                      tool("obj", [](const Json& a) { return Json{{"b", a}, {"a", nullptr}}; }),
                                      failing};
  auto model = replies({"Action: str\nAction Input: {}", "Action: obj\nAction Input: [1, 2]",
                        "Action: bad\nAction Input: {}", "Final Answer: ok"});
  Lines lines = run(model, tools, config(5));
  EXPECT_EQ(lines.back(), "final ok 4");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tool_result 3 bad tool error: invalid input: no such row true"),
            lines.end());
  // Turn n sees the set-up and 2 (n - 1) messages, reply and observation in turn.
  const auto fourth = model->requests().at(3);
  EXPECT_EQ(transcript(fourth),
            (Lines{"user:q", "assistant:Action: str\nAction Input: {}", "user:Observation: 42",
                   "assistant:Action: obj\nAction Input: [1, 2]", "user:Observation: {\"a\":null,\"b\":[1,2]}",
                   "assistant:Action: bad\nAction Input: {}",
                   "user:Observation: tool error: invalid input: no such row"}));
}

TEST(TextReAct, SetUpMessagesPerFlag) {
  auto a = tool("alpha", [](const Json&) { return Json(1); });
  auto b = std::make_shared<FnTool>("beta", [](Json) { return returns(2); }, "second tool");
  auto b2 = std::make_shared<FnTool>("beta", [](Json) { return returns(3); }, "replacement");
  struct Case {
    bool instructions;
    std::optional<std::string> prompt;
    std::vector<core::ToolPtr> tools;
    Lines first_request;
  };
  const std::string none = "system:" + core::react_format_instructions({});
  const std::vector<Case> cases = {
      {false, std::nullopt, {a, b}, {"user:in"}},
      {false, "sys", {a}, {"system:sys", "user:in"}},
      {true, std::nullopt, {}, {none, "user:in"}},
      {true, "sys", {}, {"system:sys", none, "user:in"}},
  };
  for (const auto& c : cases) {
    auto model = replies({"Final Answer: x"});
    run(model, c.tools, config(2, c.instructions, c.prompt), "in");
    EXPECT_EQ(transcript(model->requests().at(0)), c.first_request);
  }
  // Tool lines in map order; the later of two same-named tools is listed and called.
  auto model = replies({"Action: beta\nAction Input: {}", "Final Answer: x"});
  auto agent = std::make_shared<const TextReActAgent>(text_react_agent_new(model, {a, b, b2}, config(3, true)));
  const std::string instructions = core::message_text(text_react_setup(*agent, "in").at(0));
  const bool ab = instructions == core::react_format_instructions({"alpha: ", "beta: replacement"});
  const bool ba = instructions == core::react_format_instructions({"beta: replacement", "alpha: "});
  EXPECT_TRUE(ab || ba) << instructions;
  auto lines = rt::block_on(drain_on(text_react_agent_stream(agent, "in").get()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tool_result 1 beta 3 false"), lines.end());

  // Without tools, any action ends with an empty list of names.
  EXPECT_EQ(run(replies({"Action: x\nAction Input: 1"}), {}, config(3, true)).back(), "tool_not_found 1 x []");
}

TEST(TextReAct, FuzzedRepliesEndCleanly) {
  // Random fragments of the grammar: every run ends in one of its terminal
  // events, never in a fault.
  const std::vector<std::string> parts = {"Thought:", "Action:", "Action Input:", "Final Answer:", "Observation:",
                                          " echo", " {\"a\":", " [1,", "\n", "```json\n", "```", " \u00e9\xff",
                                          "**", " x", "#"};
  std::mt19937 rng(12);
  auto model = std::make_shared<ScriptedModel>([&](std::size_t, const std::vector<Message>&) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) t += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    return text_reply(t);
  });
  auto echo_tool = tool("echo", [](const Json& a) { return a; });
  auto agent = std::make_shared<const TextReActAgent>(text_react_agent_new(model, {echo_tool}, config(4, true)));
  for (int i = 0; i < 300; ++i) {
    Lines lines = rt::block_on(drain_on(text_react_agent_stream(agent, "q").get()));
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_TRUE(last.starts_with("final ") || last.starts_with("parse_error ") ||
                last.starts_with("tool_not_found ") || last.starts_with("max_iterations "))
        << last;
  }
}

}  // namespace
}  // namespace qv::agents::testing
