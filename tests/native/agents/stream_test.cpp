// The event and token streams: golden event sequences, pull behaviour,
// timing, and cancellation when a stream is dropped.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "agents/react_stream.hpp"
#include "fakes.hpp"
#include "json/writer.hpp"

namespace qv::agents::testing {
namespace {

std::string line(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, IterationStart>) {
          return fmt::format("iteration_start {}", e.iteration);
        } else if constexpr (std::is_same_v<E, TokenDelta>) {
          return fmt::format("token_delta {}", e.text);
        } else if constexpr (std::is_same_v<E, LlmMessage>) {
          return fmt::format("llm_message {}", transcript({e.message}).at(0));
        } else if constexpr (std::is_same_v<E, ToolCallStart>) {
          return fmt::format("tool_call_start {} {} {}", e.call_id, e.name, json::dump_compact(e.arguments));
        } else if constexpr (std::is_same_v<E, ToolCallResult>) {
          return fmt::format("tool_call_result {} {} {} {}", e.call_id, e.name, e.result, e.is_error);
        } else if constexpr (std::is_same_v<E, Final>) {
          return fmt::format("final {} [{}]", e.iterations, fmt::join(transcript(e.messages), " | "));
        } else {
          return fmt::format("max_iterations_reached {} [{}]", e.iterations, fmt::join(transcript(e.messages), " | "));
        }
      },
      event);
}

asio::awaitable<std::vector<std::string>> drain_on(rt::Stream<AgentEvent>* stream) {
  std::vector<std::string> out;
  for (;;) {
    std::optional<AgentEvent> event;
    std::optional<std::string> failure;
    try {
      event = co_await stream->next();
    } catch (const graph::GraphError& e) {
      failure = e.display();
    }
    if (failure) {
      out.push_back("error " + *failure);
      continue;  // the error is the last item: the next poll ends
    }
    if (!event) break;
    EXPECT_EQ(agent_event_type(*event), line(*event).substr(0, agent_event_type(*event).size()));
    out.push_back(line(*event));
  }
  // The end stays the end.
  EXPECT_FALSE(co_await stream->next());
  EXPECT_TRUE(stream->finished());
  co_return out;
}

std::vector<std::string> drain(rt::StreamPtr<AgentEvent> stream) { return rt::block_on(drain_on(stream.get())); }

using Lines = std::vector<std::string>;

TEST(AgentEventStream, GoldenSequences) {
  const std::vector<Message> given = {Message::user("u")};
  struct Case {
    const char* name;
    std::uint32_t turns;
    ScriptedModel::Script script;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"answer at once", 3, [](std::size_t, const auto&) { return text_reply("hi"); },
       {"iteration_start 1", "llm_message assistant:hi", "final 1 [user:u | assistant:hi]"}},
      {"no turns", 0, [](std::size_t, const auto&) { return text_reply("never"); },
       {"max_iterations_reached 0 [user:u]"}},
      {"two turns of tools", 2,
       [](std::size_t n, const auto&) { return calls_reply({{fmt::format("c{}", n), "echo", Json("x")}}); },
       {"iteration_start 1", "llm_message assistant: [c0 echo]", "tool_call_start c0 echo \"x\"",
        "tool_call_result c0 echo x false", "iteration_start 2", "llm_message assistant: [c1 echo]",
        "tool_call_start c1 echo \"x\"", "tool_call_result c1 echo x false",
        "max_iterations_reached 2 [user:u | assistant: [c0 echo] | tool:x@c0 | assistant: [c1 echo] | tool:x@c1]"}},
      {"tool-calls reason without calls starts the next turn", 2,
       [](std::size_t, const auto&) { return text_reply("hm", FinishReason::ToolCalls); },
       {"iteration_start 1", "llm_message assistant:hm", "iteration_start 2", "llm_message assistant:hm",
        "max_iterations_reached 2 [user:u | assistant:hm | assistant:hm]"}},
      {"unknown tool and a failing one", 3,
       [](std::size_t n, const auto&) {
         return n == 0 ? calls_reply({{"a", "nope", Json::object()}}) : text_reply("ok");
       },
       {"iteration_start 1", "llm_message assistant: [a nope]", "tool_call_start a nope {}",
        "tool_call_result a nope error: other: unknown tool `nope` true", "iteration_start 2",
        "llm_message assistant:ok", "final 2 [user:u | assistant: [a nope] | tool:error: other: unknown tool `nope`@a | assistant:ok]"}},
      {"model failure in turn 2", 3,
       [](std::size_t n, const auto&) -> ChatResponse {
         if (n == 0) return calls_reply({{"a", "echo", Json(1)}});
         throw qv::Error::provider("overloaded");
       },
       {"iteration_start 1", "llm_message assistant: [a echo]", "tool_call_start a echo 1",
        "tool_call_result a echo 1 false", "iteration_start 2", "error model error: provider error: overloaded"}},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>(c.script);
    ReactAgent agent = react_agent_new(model, {echo()}, with_turns(c.turns));
    EXPECT_EQ(drain(react_agent_stream(agent, given)), c.expected) << c.name;
  }
}

TEST(AgentEventStream, SystemPromptReachesTheModelOnly) {
  struct Case {
    std::vector<Message> given;
    Lines request;
  };
  const std::vector<Case> cases = {
      {{Message::user("u")}, {"system:p", "user:u"}},
      {{Message::system("own"), Message::user("u")}, {"system:own", "user:u"}},
      {{}, {"system:p"}},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) { return text_reply("a"); });
    ReactAgentConfig config = with_turns(1);
    config.system_prompt = "p";
    auto lines = drain(react_agent_stream(react_agent_new(model, {}, config), c.given));
    EXPECT_EQ(transcript(model->requests().at(0)), c.request);
    std::vector<Message> final_messages = c.given;
    final_messages.push_back(Message::assistant("a"));
    EXPECT_EQ(lines.back(), fmt::format("final 1 [{}]", fmt::join(transcript(final_messages), " | ")));
  }
}

TEST(AgentEventStream, StartsBeforeResultsAndResultsInCompletionOrder) {
  GatedTool gated({"k1", "k2", "k3"});
  auto model = std::make_shared<ScriptedModel>([](std::size_t n, const auto&) {
    if (n > 0) return text_reply("done");
    return calls_reply({{"c1", "gated", Json{{"key", "k1"}}},
                        {"c2", "gated", Json{{"key", "k2"}}},
                        {"c3", "gated", Json{{"key", "k3"}}}});
  });
  ReactAgent agent = react_agent_new(model, {gated.tool}, with_turns(3));
  auto stream = react_agent_stream(agent, {Message::user("u")});
  auto next = [&] { return line(*rt::block_on(stream->next())); };
  EXPECT_EQ(next(), "iteration_start 1");
  EXPECT_EQ(next(), "llm_message assistant: [c1 gated] [c2 gated] [c3 gated]");
  EXPECT_EQ(next(), "tool_call_start c1 gated {\"key\":\"k1\"}");
  EXPECT_EQ(next(), "tool_call_start c2 gated {\"key\":\"k2\"}");
  EXPECT_EQ(next(), "tool_call_start c3 gated {\"key\":\"k3\"}");
  // The tools start only with the poll after the last start event.
  EXPECT_EQ(gated.occupancy->now, 0);
  auto pending = std::async(std::launch::async, [&] {
    Lines out;
    for (int i = 0; i < 3; ++i) out.push_back(next());
    return out;
  });
  ASSERT_TRUE(eventually([&] { return gated.occupancy->now == 3; }));
  int done = 0;
  for (const char* key : {"k2", "k3", "k1"}) {
    gated.open(key);
    ++done;
    ASSERT_TRUE(eventually([&] { return gated.occupancy->finished == done; }));
  }
  EXPECT_EQ(pending.get(), (Lines{"tool_call_result c2 gated k2 false", "tool_call_result c3 gated k3 false",
                                  "tool_call_result c1 gated k1 false"}));
  EXPECT_EQ(drain(std::move(stream)),
            (Lines{"iteration_start 2", "llm_message assistant:done",
                   "final 2 [user:u | assistant: [c1 gated] [c2 gated] [c3 gated] | tool:k2@c2 | tool:k3@c3 | "
                   "tool:k1@c1 | assistant:done]"}));
}

TEST(AgentEventStream, NothingRunsAheadOfThePolls) {
  auto model = always_tools();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto counted = tool("echo", [calls](const Json& a) {
    ++*calls;
    return a;
  });
  ReactAgent agent = react_agent_new(model, {counted}, with_turns(5));
  auto stream = react_agent_stream(agent, {Message::user("u")});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(model->calls(), 0u);
  EXPECT_EQ(line(*rt::block_on(stream->next())), "iteration_start 1");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(model->calls(), 0u);  // the model call waits for the next poll
  rt::block_on(stream->next());   // llm_message
  rt::block_on(stream->next());   // tool_call_start
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(line(*rt::block_on(stream->next())), "tool_call_result c0 echo {\"n\":0} false");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(model->calls(), 1u);
}

TEST(AgentEventStream, ParallelBoundAndDurationLeaveOutThePermitWait) {
  auto occupancy = std::make_shared<Occupancy>();
  for (std::uint64_t limit : {0u, 1u}) {
    auto model = std::make_shared<ScriptedModel>([](std::size_t n, const auto&) {
      if (n > 0) return text_reply("done");
      return calls_reply({{"a", "slow", Json(1)}, {"b", "slow", Json(2)}});
    });
    ReactAgent agent = react_agent_new(model, {sleepy_tool("slow", occupancy, 300ms)}, with_turns(2, limit));
    auto stream = react_agent_stream(agent, {Message::user("u")});
    std::vector<std::uint64_t> durations;
    while (auto event = rt::block_on(stream->next())) {
      if (auto* r = std::get_if<ToolCallResult>(&*event)) durations.push_back(r->duration_ms);
    }
    ASSERT_EQ(durations.size(), 2u);
    for (auto d : durations) {
      EXPECT_GE(d, 300u);
      EXPECT_LT(d, 590u) << "the second call waited ~300 ms for its permit";
    }
    EXPECT_EQ(occupancy->peak, 1);
  }
}

TEST(AgentEventStream, AFaultingToolEndsTheStreamAndCancelsTheOthers) {
  GatedTool gated({"never"});
  auto faulty = std::make_shared<FnTool>("faulty", [](Json) -> asio::awaitable<Json> {
    co_await rt::sleep(50ms);
    throw std::runtime_error("boom");
  });
  auto model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) {
    return calls_reply({{"a", "gated", Json{{"key", "never"}}}, {"b", "faulty", Json::object()}});
  });
  auto lines = drain(react_agent_stream(react_agent_new(model, {gated.tool, faulty}, with_turns(3)),
                                        {Message::user("u")}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[4].starts_with("error tool join: task ")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("panicked with message \"boom\"")) << lines[4];
  EXPECT_TRUE(eventually([&] { return gated.occupancy->dropped == 1; }));
}

TEST(AgentEventStream, DroppingMidToolPhaseCancelsItsTools) {
  GatedTool gated({"never"});
  auto model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) {
    return calls_reply({{"a", "echo", Json(1)}, {"b", "gated", Json{{"key", "never"}}}});
  });
  for (bool tokens : {false, true}) {
    auto stream_model = std::make_shared<ScriptedModel>(
        [](std::size_t, const auto&) { return text_reply(""); },
        [](std::size_t) {
          return std::vector<ChatStreamItem>{ChatStreamEvent{ChatStreamEvent::Done{
              calls_reply({{"a", "echo", Json(1)}, {"b", "gated", Json{{"key", "never"}}}})}}};
        });
    core::ChatModelPtr m = tokens ? core::ChatModelPtr(stream_model) : core::ChatModelPtr(model);
    ReactAgent agent = react_agent_new(m, {echo(), gated.tool}, with_turns(3));
    auto stream = tokens ? react_agent_stream_tokens(agent, {Message::user("u")})
                         : react_agent_stream(agent, {Message::user("u")});
    std::string last;
    while (!last.starts_with("tool_call_result")) last = line(*rt::block_on(stream->next()));
    EXPECT_EQ(last, "tool_call_result a echo 1 false");
    const int before = gated.occupancy->dropped;
    ASSERT_TRUE(eventually([&] { return gated.occupancy->now == 1; }));
    stream.reset();
    EXPECT_TRUE(eventually([&] { return gated.occupancy->dropped == before + 1; })) << tokens;
  }
}

TEST(TokenStream, DeltasAndModelStreamEnds) {
  using Items = std::vector<ChatStreamItem>;
  auto delta = [](std::string t) { return ChatStreamItem(ChatStreamEvent{ChatStreamEvent::Delta{std::move(t)}}); };
  auto done = [](ChatResponse r) { return ChatStreamItem(ChatStreamEvent{ChatStreamEvent::Done{std::move(r)}}); };
  auto piece = ChatStreamItem(ChatStreamEvent{ChatStreamEvent::ToolCallDelta{0, "c1", "echo", "{\"x\""}});
  struct Case {
    const char* name;
    std::function<Items(std::size_t)> script;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"empty pieces dropped, nothing read after Done",
       [&](std::size_t) { return Items{delta("He"), delta(""), delta("llo"), done(text_reply("Hello")), delta("late")}; },
       {"iteration_start 1", "token_delta He", "token_delta llo", "llm_message assistant:Hello",
        "final 1 [user:u | assistant:Hello]"}},
      {"tool calls come whole from Done",
       [&](std::size_t n) {
         if (n > 0) return Items{done(text_reply("ok"))};
         return Items{piece, delta("t"), done(calls_reply({{"c1", "echo", Json{{"x", 1}}}}, FinishReason::ToolCalls, "t"))};
       },
       {"iteration_start 1", "token_delta t", "llm_message assistant:t [c1 echo]", "tool_call_start c1 echo {\"x\":1}",
        "tool_call_result c1 echo {\"x\":1} false", "iteration_start 2", "llm_message assistant:ok",
        "final 2 [user:u | assistant:t [c1 echo] | tool:{\"x\":1}@c1 | assistant:ok]"}},
      {"stream error",
       [&](std::size_t) { return Items{delta("a"), qv::Error::provider("cut"), delta("b")}; },
       {"iteration_start 1", "token_delta a", "error stream chunk: provider error: cut"}},
      {"no Done",
       [&](std::size_t) { return Items{delta("a"), delta("b")}; },
       {"iteration_start 1", "token_delta a", "token_delta b", "error model stream ended without Done event"}},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>([](std::size_t, const auto&) { return text_reply("unused"); },
                                                 c.script);
    ReactAgent agent = react_agent_new(model, {echo()}, with_turns(3));
    EXPECT_EQ(drain(react_agent_stream_tokens(agent, {Message::user("u")})), c.expected) << c.name;
  }
}

class FailingToOpen final : public core::ChatModel {
 public:
  std::string_view name() const noexcept override { return "closed"; }
  asio::awaitable<ChatResponse> invoke(std::vector<Message>, const core::ChatOptions&) const override {
    throw qv::Error::other("unused");
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<Message>, const core::ChatOptions&) const override {
    throw qv::Error::rate_limited();
  }
};

TEST(TokenStream, AStreamThatCannotOpenEndsTheRun) {
  ReactAgent agent = react_agent_new(std::make_shared<FailingToOpen>(), {}, with_turns(3));
  auto lines = drain(react_agent_stream_tokens(agent, {Message::user("u")}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "error model stream: " + std::string(qv::Error::rate_limited().what()));
}

}  // namespace
}  // namespace qv::agents::testing
