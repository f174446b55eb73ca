#include <gtest/gtest.h>

#include <limits>

#include "providers-cohere/chat.hpp"
#include "providers-cohere/embeddings.hpp"
#include "support.hpp"

namespace {

using namespace qv::core;
using namespace qv::providers::cohere;
using namespace qv::providers::testing;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Request body

TEST(CohereBody, GoldenBodies) {
  Message calls;
  calls.role = Role::Assistant;
  calls.tool_calls = {{"c1", "f", Json{{"b", 1}, {"a", "x"}}}};
  Message imgs;
  imgs.role = Role::User;
  imgs.content = {ContentPart::image(ImageSource::url("u"))};
  imgs.name = "n";
  imgs.cache = true;
  Message no_id;
  no_id.role = Role::Tool;
  no_id.content = {ContentPart::text("r")};
  ChatOptions all;
  all.temperature = 0.7f;
  all.top_p = std::numeric_limits<float>::quiet_NaN();
  all.max_tokens = 9;
  all.stop = std::vector<std::string>{};
  all.seed = 3;
  all.tool_choice = Json("REQUIRED");
  all.response_format = Json{{"type", "json_object"}};
  all.tools.push_back({"f", "", Json{{"type", "object"}}});
  struct Case {
    const char* name;
    std::vector<Message> messages;
    ChatOptions options;
    bool stream;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", {}, {}, false, R"({"messages":[],"model":"command-r","stream":false})"},
      {"roles", {Message::system("s"), Message::user("u"), Message::assistant("a"), tool_result_message("c1", "out"), no_id, imgs},
       {}, true,
       R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"},{"content":"a","role":"assistant"},{"content":"out","role":"tool","tool_call_id":"c1"},{"content":"r","role":"tool","tool_call_id":""},{"content":"","role":"user"}],"model":"command-r","stream":true})"},
      {"assistant tool calls: plan and sorted compact arguments", {calls}, {}, false,
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":\"x\",\"b\":1}","name":"f"},"id":"c1","type":"function"}],"tool_plan":""}],"model":"command-r","stream":false})"},
      {"options; seed, tool choice and response format ignored", {}, all, false,
       R"({"max_tokens":9,"messages":[],"model":"command-r","p":null,"stop_sequences":[],"stream":false,"temperature":0.699999988079071,"tools":[{"function":{"description":"","name":"f","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_cohere_chat_body("command-r", c.messages, c.options, c.stream).dump(), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Whole replies

TEST(CohereReply, TextCallsFinishAndUsage) {
  struct Case {
    const char* name;
    const char* reply;
    std::string text;
    std::vector<ToolCall> calls;
    FinishReason finish;
  };
  const Case cases[] = {
      {"content array", R"({"message":{"content":[{"type":"text","text":"He"},{"type":"thinking","text":"x"},{"type":"text","text":"llo"}]},"finish_reason":"COMPLETE"})",
       "Hello", {}, FinishReason::Stop},
      {"content string", R"({"message":{"content":"plain"}})", "plain", {}, FinishReason::Stop},
      {"complete with calls",
       R"({"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},{"function":{"arguments":{"x":1}}},{"id":"c","function":{"name":"g","arguments":"{bad"}}]},"finish_reason":"COMPLETE"})",
       "", {{"a", "f", Json{{"x", 1}}}, {"", "", nullptr}, {"c", "g", nullptr}}, FinishReason::ToolCalls},
      {"missing finish with calls", R"({"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}})", "",
       {{"a", "f", Json::object()}}, FinishReason::ToolCalls},
      {"STOP_SEQUENCE", R"({"message":{},"finish_reason":"STOP_SEQUENCE"})", "", {}, FinishReason::Stop},
      {"stop_sequence", R"({"message":{},"finish_reason":"stop_sequence"})", "", {}, FinishReason::Other},
      {"TOOL_CALL", R"({"message":{},"finish_reason":"tool_call"})", "", {}, FinishReason::ToolCalls},
      {"MAX_TOKENS", R"({"message":{"content":[{"type":"text","text":"x"}]},"finish_reason":"MAX_TOKENS"})", "x", {}, FinishReason::Length},
      {"ERROR", R"({"message":null,"finish_reason":"ERROR"})", "", {}, FinishReason::Other},
      {"other content types only", R"({"message":{"content":[{"type":"image"}]}})", "", {}, FinishReason::Stop},
  };
  for (const auto& c : cases) {
    ChatResponse r = parse_cohere_chat_reply("command-r", Json::parse(c.reply));
    EXPECT_EQ(r.text(), c.text) << c.name;
    EXPECT_EQ(r.message.content.size(), c.text.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(r.message.tool_calls, c.calls) << c.name;
    EXPECT_EQ(r.finish_reason, c.finish) << c.name;
    EXPECT_EQ(r.model, "command-r");
  }
  auto r = parse_cohere_chat_reply(
      "m", Json::parse(R"({"message":{},"usage":{"billed_units":{"input_tokens":1},"tokens":{"input_tokens":12.0,"output_tokens":7}}})"));
  EXPECT_EQ(r.usage, (TokenUsage{0, 7, 7, 0, 0}));
  for (const char* bad : {"{}", "[]", R"({"text":"x"})"}) {
    EXPECT_EQ(thrown([&] { parse_cohere_chat_reply("m", Json::parse(bad)); }).detail(), "cohere: missing `message`") << bad;
  }
}

TEST(CohereStream, OrphanDeltasAndOddStarts) {
  CohereStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_event(Json::parse(R"({"type":"tool-call-delta","delta":{"message":{"tool_calls":{"function":{"arguments":"lost"}}}}})"), out);
  s.on_event(Json::parse(R"({"type":"tool-call-start","delta":{"message":{"tool_calls":[1]}}})"), out);
  s.on_event(Json::parse(R"({"type":"tool-call-start","delta":{}})"), out);
  s.on_event(Json::parse(R"({"type":"tool-call-delta","delta":{"message":{"tool_calls":{"function":{"arguments":""}}}}})"), out);
  s.on_event(Json::parse(R"({"type":"content-delta","delta":{"message":{"content":{"text":""}}}})"), out);
  s.on_event(Json::parse(R"({"type":"message-end","delta":{"finish_reason":"STOP_SEQUENCE","usage":{"tokens":{"input_tokens":3,"output_tokens":4}}}})"), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].as_tool_call_delta(), (ChatStreamEvent::ToolCallDelta{0, {}, {}, "lost"}));
  EXPECT_EQ(*out[1].as_tool_call_delta(), (ChatStreamEvent::ToolCallDelta{0, {}, {}, ""}));
  ChatResponse r = s.finish();
  EXPECT_EQ(r.message.tool_calls, (std::vector<ToolCall>{{"", "", nullptr}}));
  EXPECT_EQ(r.finish_reason, FinishReason::Other);
  EXPECT_EQ(r.usage, (TokenUsage{3, 4, 7, 0, 0}));
}

TEST(CohereStream, ToolInputIsBounded) {
  CohereStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_event(Json::parse(R"({"type":"tool-call-start","delta":{"message":{"tool_calls":{"id":"c","function":{"name":"f"}}}}})"), out);
  Json fragment = {{"type", "tool-call-delta"},
                   {"delta", {{"message", {{"tool_calls", {{"function", {{"arguments", std::string(qv::http::kMaxStreamedReplyBytes / 2 + 1, 'x')}}}}}}}}}};
  s.on_event(fragment, out);
  out.clear();
  EXPECT_EQ(thrown([&] { s.on_event(fragment, out); }).detail().rfind("stream: reply larger than", 0), 0u);
}

// ---------------------------------------------------------------------------
// Against the fake service

class CohereFake : public ServiceFakeTest<"cohere"> {
 protected:
  static CohereChatConfig config() {
    CohereChatConfig c;
    c.api_key = "co-secret";
    c.base_url = fake_->url("///");
    c.model = "command-r";
    c.timeout = std::chrono::seconds(10);
    return c;
  }
  static std::shared_ptr<CohereChatModel> model(CohereChatConfig c = config()) { return CohereChatModel::create(std::move(c)); }
};

TEST_F(CohereFake, InvokeHeadersBodyTraceAndErrors) {
  fake_->scenario("/v2/chat", "chat", {{"text", "Hi"}, {"usage", {{"input", 5}, {"output", 2}}}});
  int hooks = 0;
  auto c = config();
  c.on_request = qv::http::make_request_hook([&](std::string_view, const Json&) { ++hooks; });
  TraceCapture capture;
  auto m = model(c);
  ChatResponse r = run(m->invoke({Message::user("q")}, {}));
  EXPECT_EQ(r.text(), "Hi");
  EXPECT_EQ(r.usage, (TokenUsage{5, 2, 7, 0, 0}));
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);
  EXPECT_EQ(hooks, 1);
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], "/v2/chat");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer co-secret");
  EXPECT_EQ(req["headers"]["accept"], "application/json");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["body"], R"({"messages":[{"content":"q","role":"user"}],"model":"command-r","stream":false})");
  int ours = 0;
  for (const auto& e : capture.events()) {
    if (e.target != "quorvane_providers_cohere") continue;
    ++ours;
    EXPECT_EQ(e.message, "cohere invoke");
  }
  EXPECT_EQ(ours, 1);

  struct Case {
    Json reply;
    const char* expected;  // nullptr: rate limited
  };
  const Case cases[] = {
      {{{"status", 599}, {"body", "x"}}, "599 <unknown status code>: x"},
      {{{"status", 401}, {"body", R"({"message":"invalid api token"})"}}, R"(401 Unauthorized: {"message":"invalid api token"})"},
      {{{"status", 429}, {"body", "{}"}}, nullptr},
      {{{"body", "nope"}}, "decode: "},
      {{{"body", "{}"}}, "cohere: missing `message`"},
  };
  for (const auto& cs : cases) {
    fake_->reset();
    fake_->route("/v2/chat", cs.reply);
    qv::Error e = run_error(m->invoke({}, {}));
    if (!cs.expected) {
      EXPECT_EQ(e.kind(), qv::ErrorKind::RateLimited);
      EXPECT_FALSE(e.retry_after_ms());
      continue;
    }
    EXPECT_EQ(e.detail().rfind(cs.expected, 0), 0u) << e.detail();
  }
}

TEST_F(CohereFake, StreamTextAndToolCalls) {
  Json calls = Json::array({Json{{"id", "get_weather_1"}, {"name", "get_weather"}, {"arguments", {"{\"loc", "\": \"Madrid\"}"}}},
                            Json{{"id", "get_weather_2"}, {"name", "get_weather"}, {"arguments", {"not json"}}},
                            Json{{"id", "noop_3"}, {"name", "noop"}, {"arguments", Json::array()}}});
  fake_->scenario("/v2/chat", "stream",
                  {{"tool_plan", {"I will ", "check"}},
                   {"tool_calls", calls},
                   {"text", {"Hel", "", "lo"}},
                   {"finish_reason", "COMPLETE"},
                   {"usage", {{"input", 20}, {"output", 9}}}});
  auto items = run(drain(model()->stream({Message::user("q")}, {})));
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"Hel", "lo"}));
  std::vector<ChatStreamEvent::ToolCallDelta> deltas;
  for (const auto& item : items)
    if (auto* d = as_tool_delta(item)) deltas.push_back(*d);
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0], (ChatStreamEvent::ToolCallDelta{0, {}, {}, "{\"loc"}));
  EXPECT_EQ(deltas[2], (ChatStreamEvent::ToolCallDelta{1, {}, {}, "not json"}));
  const auto* done = as_done(items.back());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.text(), "Hello");
  EXPECT_EQ(done->response.message.tool_calls,
            (std::vector<ToolCall>{{"get_weather_1", "get_weather", Json{{"loc", "Madrid"}}},
                                   {"get_weather_2", "get_weather", "not json"},
                                   {"noop_3", "noop", nullptr}}));
  EXPECT_EQ(done->response.finish_reason, FinishReason::Stop);  // COMPLETE stays Stop in a stream
  EXPECT_EQ(done->response.usage, (TokenUsage{20, 9, 29, 0, 0}));
  EXPECT_EQ(fake_->only_request()["body"], R"({"messages":[{"content":"q","role":"user"}],"model":"command-r","stream":true})");
}

TEST_F(CohereFake, StreamEndings) {
  auto m = model();
  fake_->scenario("/v2/chat", "stream", {{"text", {"a"}}, {"message_end", false}});
  auto items = run(drain(m->stream({}, {})));
  ASSERT_NE(as_done(items.back()), nullptr);
  EXPECT_EQ(as_done(items.back())->response.finish_reason, FinishReason::Stop);
  EXPECT_EQ(as_done(items.back())->response.usage, TokenUsage{});

  const std::pair<const char*, FinishReason> reasons[] = {
      {"MAX_TOKENS", FinishReason::Length}, {"TOOL_CALL", FinishReason::ToolCalls}, {"STOP_SEQUENCE", FinishReason::Other}};
  for (auto [reason, expected] : reasons) {
    fake_->reset();
    fake_->scenario("/v2/chat", "stream", {{"text", {"a"}}, {"finish_reason", reason}});
    items = run(drain(m->stream({}, {})));
    ASSERT_NE(as_done(items.back()), nullptr);
    EXPECT_EQ(as_done(items.back())->response.finish_reason, expected) << reason;
  }

  fake_->reset();
  fake_->route("/v2/chat", {{"sse", {"[DONE]", "", "{x", R"({"type":"content-delta","delta":{"message":{"content":{"text":"after"}}}})"}}});
  items = run(drain(m->stream({}, {})));
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"after"}));
  ASSERT_NE(as_done(items.back()), nullptr);

  items = stream_past_total_timeout([&](std::chrono::milliseconds timeout, double gap) {
    fake_->reset();
    fake_->scenario("/v2/chat", "stream", {{"text", {"a", "b", "c", "d", "e"}}}, {{"sse_delay", gap}});
    auto c = config();
    c.timeout = timeout;
    return run(drain(model(c)->stream({}, {})));
  });
  ASSERT_NE(as_error(items.back()), nullptr);
  EXPECT_EQ(as_error(items.back())->detail().rfind("sse: Transport error: ", 0), 0u);
  for (const auto& item : items) EXPECT_EQ(as_done(item), nullptr);

  fake_->reset();
  fake_->route("/v2/chat", {{"status", 401}, {"body", "no"}});
  EXPECT_EQ(run_error(m->stream({}, {})).detail(), "401 Unauthorized: no");
}

// ---------------------------------------------------------------------------
// Embeddings

TEST(CohereEmbed, BodyAndReplyShapes) {
  EXPECT_EQ(build_cohere_embed_body("embed-v3", {"a", "b"}, "search_document").dump(),
            R"({"embedding_types":["float"],"input_type":"search_document","model":"embed-v3","texts":["a","b"]})");
  EXPECT_EQ(parse_cohere_embed_reply(Json::parse(R"({"embeddings":{"float":[[1,"x",0.5],[]]}})")),
            (std::vector<Vector>{{1.0f, 0.5f}, {}}));
  const std::pair<const char*, const char*> bad[] = {
      {"{}", "cohere embed: missing embeddings.float"},
      {R"({"embeddings":[[1]]})", "cohere embed: missing embeddings.float"},
      {R"({"embeddings":{"int8":[[1]]}})", "cohere embed: missing embeddings.float"},
      {R"({"embeddings":{"float":[[1],2]}})", "cohere embed: row not array"},
  };
  for (auto [text, expected] : bad) {
    EXPECT_EQ(thrown([&] { parse_cohere_embed_reply(Json::parse(text)); }).detail(), expected) << text;
  }
}

TEST_F(CohereFake, EmbedderRequestsAndErrors) {
  CohereEmbedderConfig c;
  c.api_key = "co-embed-secret";
  c.base_url = fake_->url("/");
  c.model = "embed-english-v3.0";
  c.dimensions = 1024;
  c.timeout = std::chrono::seconds(10);
  auto e = CohereEmbedder::create(c);
  EXPECT_EQ(e->dimensions(), 1024u);
  EXPECT_TRUE(run(e->embed_documents({})).empty());
  EXPECT_TRUE(fake_->requests().empty());

  fake_->scenario("/v2/embed", "embed", {{"vectors", {{1, 2}}}});
  EXPECT_EQ(run(e->embed_documents({"a", "b"})), (std::vector<Vector>{{1.0f, 2.0f}}));  // fewer rows than texts
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], "/v2/embed");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer co-embed-secret");
  EXPECT_EQ(req["headers"]["accept"], "application/json");
  EXPECT_EQ(req["body"], R"({"embedding_types":["float"],"input_type":"search_document","model":"embed-english-v3.0","texts":["a","b"]})");

  fake_->reset();
  fake_->scenario("/v2/embed", "embed", {{"vectors", {{1}, {2}}}});
  EXPECT_EQ(run(e->embed_query("q")), (Vector{2.0f}));
  EXPECT_EQ(fake_->only_request()["body"],
            R"({"embedding_types":["float"],"input_type":"search_query","model":"embed-english-v3.0","texts":["q"]})");

  const std::pair<Json, const char*> cases[] = {
      {{{"status", 503}, {"body", "overloaded"}}, "embeddings 503 Service Unavailable: overloaded"},
      {{{"body", R"({"embeddings":{"float":[]}})"}}, "embed_query: empty result"},
      {{{"status", 429}}, nullptr},
  };
  for (const auto& [reply, expected] : cases) {
    fake_->reset();
    fake_->route("/v2/embed", reply);
    qv::Error err = run_error(e->embed_query("q"));
    if (!expected) EXPECT_EQ(err.kind(), qv::ErrorKind::RateLimited);
    else EXPECT_EQ(err.detail(), expected);
  }
}

}  // namespace
