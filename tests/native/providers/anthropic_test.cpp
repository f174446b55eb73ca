#include <gtest/gtest.h>

#include <limits>

#include "providers-anthropic/chat.hpp"
#include "support.hpp"

namespace {

using namespace qv::core;
using namespace qv::providers::anthropic;
using namespace qv::providers::testing;
using Json = nlohmann::json;

AnthropicChatConfig base_config() {
  AnthropicChatConfig c;
  c.api_key = "sk-ant-secret";
  c.model = "claude-x";
  c.anthropic_version = "2023-06-01";
  c.max_tokens = 4096;
  c.timeout = std::chrono::seconds(10);
  return c;
}

// ---------------------------------------------------------------------------
// Request body

TEST(AnthropicBody, GoldenBodies) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    ChatOptions options;
    const char* expected;
  };
  ChatOptions max100;
  max100.max_tokens = 100;
  ChatOptions sampling;
  sampling.temperature = 0.7f;
  sampling.top_p = std::numeric_limits<float>::infinity();
  sampling.stop = std::vector<std::string>{};
  sampling.seed = 7;                   // never sent
  sampling.tool_choice = Json("auto");  // never sent
  Message calls;
  calls.role = Role::Assistant;
  calls.tool_calls = {{"t1", "f", Json{{"b", 1}, {"a", 2}}}, {"t2", "g", nullptr}};
  calls.cache = true;
  Message named = Message::user("hi");
  named.name = "bob";
  Message no_id;
  no_id.role = Role::Tool;
  no_id.content = {ContentPart::text("r")};
  const Case cases[] = {
      {"defaults", {Message::user("hi")}, {},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":false})"},
      {"options max_tokens wins, empty conversation", {}, max100,
       R"({"max_tokens":100,"messages":[],"model":"claude-x","stream":false})"},
      {"system blocks: several, cached, image-only and empty ones dropped, order kept",
       {Message::user("u1"), with_parts(Role::System, {ContentPart::text("a")}, true),
        with_parts(Role::System, {ContentPart::image(ImageSource::url("u"))}), Message::system(""),
        Message::system("b"), named},
       {},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"u1","type":"text"}],"role":"user"},{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":false,"system":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"},{"text":"b","type":"text"}]})"},
      {"text parts joined; no parts gives one empty text block",
       {with_parts(Role::User, {ContentPart::text("a"), ContentPart::text("b")}), with_parts(Role::Assistant, {})}, {},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"ab","type":"text"}],"role":"user"},{"content":[{"text":"","type":"text"}],"role":"assistant"}],"model":"claude-x","stream":false})"},
      {"images keep the part order, cache mark on the last block",
       {with_parts(Role::User,
                   {ContentPart::text(""), ContentPart::image(ImageSource::base64("image/png", "iVBO")),
                    ContentPart::image(ImageSource::url("https://x/y.png"))},
                   true)},
       {},
       R"({"max_tokens":4096,"messages":[{"content":[{"text":"","type":"text"},{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},{"cache_control":{"type":"ephemeral"},"source":{"type":"url","url":"https://x/y.png"},"type":"image"}],"role":"user"}],"model":"claude-x","stream":false})"},
      {"tool calls and results; only the last block is marked",
       {calls, tool_result_message("t1", "3"), no_id}, {},
       R"({"max_tokens":4096,"messages":[{"content":[{"id":"t1","input":{"a":2,"b":1},"name":"f","type":"tool_use"},{"cache_control":{"type":"ephemeral"},"id":"t2","input":null,"name":"g","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"3","tool_use_id":"t1","type":"tool_result"}],"role":"user"},{"content":[{"content":"r","tool_use_id":"","type":"tool_result"}],"role":"user"}],"model":"claude-x","stream":false})"},
      {"sampling options; seed and tool choice never sent", {}, sampling,
       R"({"max_tokens":4096,"messages":[],"model":"claude-x","stop_sequences":[],"stream":false,"temperature":0.699999988079071,"top_p":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_anthropic_body(base_config(), c.messages, c.options, false).dump(), c.expected) << c.name;
  }
}

TEST(AnthropicBody, AssistantTextBeforeToolUseAndImagesDropped) {
  Message m;
  m.role = Role::Assistant;
  m.content = {ContentPart::text("let me"), ContentPart::image(ImageSource::url("u")), ContentPart::text(" check")};
  m.tool_calls = {{"t", "f", Json::object()}};
  EXPECT_EQ(anthropic_message_to_json(m).dump(),
            R"({"content":[{"text":"let me check","type":"text"},{"id":"t","input":{},"name":"f","type":"tool_use"}],"role":"assistant"})");
}

TEST(AnthropicBody, ThinkingAndTheForcedStructuredOutputTool) {
  EXPECT_EQ(kSubmitToolDescription.size(), 77u);
  auto config = base_config();
  config.thinking_budget = 2048;
  ChatOptions o;
  o.temperature = 1.0f;
  o.tools.push_back({"search", "", Json{{"type", "object"}}});
  struct Case {
    Json format;
    const char* schema;  // nullptr: no forced tool
  };
  const Case cases[] = {
      {Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", {{"type", "array"}}}}}}, R"({"type":"array"})"},
      {Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}}, R"({"name":"x"})"},
      {Json{{"type", "json_schema"}}, R"({"type":"object"})"},
      {Json{{"type", "json_object"}}, nullptr},
      {Json("json_schema"), nullptr},
  };
  for (const auto& c : cases) {
    o.response_format = c.format;
    Json body = build_anthropic_body(config, {}, o, true);
    EXPECT_EQ(body["thinking"].dump(), R"({"budget_tokens":2048,"type":"enabled"})");
    EXPECT_EQ(body["temperature"], 1.0);
    EXPECT_EQ(body["stream"], true);
    if (!c.schema) {
      EXPECT_EQ(body["tools"].size(), 1u) << c.format;
      EXPECT_FALSE(body.contains("tool_choice")) << c.format;
      continue;
    }
    ASSERT_EQ(body["tools"].size(), 2u);
    EXPECT_EQ(body["tools"][0]["name"], "search");
    EXPECT_EQ(body["tools"][0].dump(), R"({"description":"","input_schema":{"type":"object"},"name":"search"})");
    EXPECT_EQ(body["tools"][1]["name"], "quorvane__submit_response");
    EXPECT_EQ(body["tools"][1]["description"], std::string(kSubmitToolDescription));
    EXPECT_EQ(body["tools"][1]["input_schema"].dump(), c.schema);
    EXPECT_EQ(body["tool_choice"].dump(), R"({"name":"quorvane__submit_response","type":"tool"})");
  }
}

// ---------------------------------------------------------------------------
// Whole replies

TEST(AnthropicReply, Blocks) {
  struct Case {
    const char* name;
    const char* content;
    const char* stop;
    std::string text;
    std::vector<ToolCall> calls;
    FinishReason finish;
  };
  const Case cases[] = {
      {"texts joined", R"([{"type":"text","text":"Hello"},{"type":"text","text":"world"}])", R"("end_turn")", "Helloworld", {},
       FinishReason::Stop},
      {"thinking first", R"([{"type":"thinking","thinking":"a","signature":"s"},{"type":"thinking","thinking":"b"},{"type":"text","text":"c"}])",
       R"("end_turn")", "[thinking]\na\nb\n[/thinking]\nc", {}, FinishReason::Stop},
      {"redacted thinking", R"([{"type":"redacted_thinking","data":"xyz"},{"type":"text","text":"x"}])", "null",
       "[thinking]\n[redacted]\n[/thinking]\nx", {}, FinishReason::Stop},
      {"thinking alone", R"([{"type":"thinking","thinking":"t"}])", R"("max_tokens")", "[thinking]\nt\n[/thinking]\n", {},
       FinishReason::Length},
      {"forced answer replaces the text", R"([{"type":"text","text":"ignored"},{"type":"tool_use","id":"t","name":"quorvane__submit_response","input":{"b":1,"a":[true]}}])",
       R"("tool_use")", R"({"a":[true],"b":1})", {}, FinishReason::Stop},
      {"forced answer after thinking", R"([{"type":"thinking","thinking":"hm"},{"type":"tool_use","name":"quorvane__submit_response","input":{"x":1}}])",
       R"("tool_use")", "[thinking]\nhm\n[/thinking]\n{\"x\":1}", {}, FinishReason::Stop},
      {"ordinary tool calls", R"([{"type":"tool_use","id":"t1","name":"f","input":{"q":1}},{"type":"tool_use","name":"g"},{"type":"tool_use","id":"t3","name":7}])",
       R"("tool_use")", "", {{"t1", "f", Json{{"q", 1}}}, {"", "g", nullptr}, {"t3", "", nullptr}}, FinishReason::ToolCalls},
      {"odd blocks skipped", R"([1, {}, {"type":5}, {"type":"server_tool_use"}, {"type":"text","text":9}, {"type":"text","text":"ok"}])",
       R"("stop_sequence")", "ok", {}, FinishReason::Stop},
      {"other stop reason", R"([])", R"("refusal")", "", {}, FinishReason::Other},
      {"stop reason not a string", R"([])", "3", "", {}, FinishReason::Stop},
  };
  for (const auto& c : cases) {
    auto reply = Json::parse(fmt::format(R"({{"model":"claude-other","content":{},"stop_reason":{}}})", c.content, c.stop));
    ChatResponse r = parse_anthropic_reply(reply, "claude-x");
    EXPECT_EQ(r.text(), c.text) << c.name;
    EXPECT_EQ(r.message.content.size(), c.text.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(r.message.tool_calls, c.calls) << c.name;
    EXPECT_EQ(r.finish_reason, c.finish) << c.name;
    EXPECT_EQ(r.model, "claude-x") << c.name;
  }
}

TEST(AnthropicReply, UsageAndShapeErrors) {
  auto r = parse_anthropic_reply(Json::parse(R"({"content":[],"usage":{"input_tokens":12,"output_tokens":5,
      "cache_creation_input_tokens":100,"cache_read_input_tokens":50}})"), "m");
  EXPECT_EQ(r.usage, (TokenUsage{12, 5, 17, 100, 50}));
  r = parse_anthropic_reply(Json::parse(R"({"content":[],"usage":{"input_tokens":12.0,"output_tokens":-5}})"), "m");
  EXPECT_EQ(r.usage, TokenUsage{});
  r = parse_anthropic_reply(Json::parse(R"({"content":[],"usage":[1]})"), "m");
  EXPECT_EQ(r.usage, TokenUsage{});
  for (const char* bad : {"{}", "[]", R"({"content":{}})", R"({"content":"text"})"}) {
    EXPECT_EQ(thrown([&] { parse_anthropic_reply(Json::parse(bad), "m"); }).detail(), "missing content blocks") << bad;
  }
}

// ---------------------------------------------------------------------------
// Against the fake service

class AnthropicFake : public ServiceFakeTest<"anthropic"> {
 protected:
  static AnthropicChatConfig config() {
    auto c = base_config();
    c.base_url = fake_->url("/v1");
    return c;
  }
  static std::shared_ptr<AnthropicChatModel> model(AnthropicChatConfig c = config()) {
    return AnthropicChatModel::create(std::move(c));
  }
};

constexpr const char* kPath = "/v1/messages";

TEST_F(AnthropicFake, InvokeHeadersBodyAndTrace) {
  fake_->scenario(kPath, "message",
                  {{"blocks", {{{"type", "text"}, {"text", "Hi!"}}}},
                   {"usage", {{"input", 10}, {"output", 3}, {"cache_creation", 2}, {"cache_read", 1}}}});
  int hook_calls = 0;
  auto c = config();
  c.on_request = qv::http::make_request_hook([&](std::string_view model, const Json& body) {
    EXPECT_EQ(model, "claude-x");
    EXPECT_EQ(body["stream"], false);
    ++hook_calls;
  });
  TraceCapture capture;
  ChatResponse r = run(model(c)->invoke({Message::system("s"), Message::user("q")}, {}));
  EXPECT_EQ(r.text(), "Hi!");
  EXPECT_EQ(r.usage, (TokenUsage{10, 3, 13, 2, 1}));
  EXPECT_EQ(r.model, "claude-x");
  EXPECT_EQ(hook_calls, 1);
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], kPath);
  EXPECT_EQ(req["headers"]["x-api-key"], "sk-ant-secret");
  EXPECT_EQ(req["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_FALSE(req["headers"].contains("authorization"));
  EXPECT_EQ(req["body"],
            R"({"max_tokens":4096,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],"model":"claude-x","stream":false,"system":[{"text":"s","type":"text"}]})");
  int ours = 0;
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) EXPECT_EQ(qv::trace::field_text(f.value).find("sk-ant-secret"), std::string::npos);
    EXPECT_EQ(e.message.find("sk-ant-secret"), std::string::npos);
    if (e.target != "quorvane_providers_anthropic") continue;
    ++ours;
    EXPECT_EQ(e.message, "anthropic invoke");
    EXPECT_EQ(e.level, qv::trace::Level::Debug);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(qv::trace::field_text(e.fields[0].value), "claude-x");
  }
  EXPECT_EQ(ours, 1);
}

TEST_F(AnthropicFake, ErrorTextsNeverCarryTheKey) {
  struct Case {
    Json reply;
    const char* expected;  // nullptr: rate limited
  };
  const Case cases[] = {
      {{{"status", 401}, {"body", R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"}},
       R"(401 Unauthorized: {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"},
      {{{"status", 500}, {"body", "oops"}}, "500 Internal Server Error: oops"},
      {{{"status", 529}, {"body", "overloaded"}, {"reason", "Overloaded"}}, "529 <unknown status code>: overloaded"},
      {{{"status", 429}, {"body", "{}"}}, nullptr},
      {{{"status", 200}, {"body", R"({"content":[]} trailing)"}}, "decode: "},
      {{{"status", 200}, {"body", R"({"type":"message"})"}}, "missing content blocks"},
  };
  auto m = model();
  for (const auto& c : cases) {
    fake_->reset();
    fake_->route(kPath, c.reply);
    qv::Error e = run_error(m->invoke({Message::user("x")}, {}));
    EXPECT_EQ(std::string(e.what()).find("sk-ant-secret"), std::string::npos);
    if (!c.expected) {
      EXPECT_EQ(e.kind(), qv::ErrorKind::RateLimited);
      EXPECT_FALSE(e.retry_after_ms());
      EXPECT_EQ(run_error(m->stream({Message::user("x")}, {})).kind(), qv::ErrorKind::RateLimited);
      continue;
    }
    EXPECT_EQ(e.detail().rfind(c.expected, 0), 0u) << e.detail();
  }
  auto c = config();
  c.base_url = "http://127.0.0.1:1";
  qv::Error e = run_error(model(c)->invoke({}, {}));
  EXPECT_EQ(e.detail().rfind("send: ", 0), 0u);
  EXPECT_EQ(std::string(e.what()).find("sk-ant-secret"), std::string::npos);
}

TEST_F(AnthropicFake, TrailingSlashIsKept) {
  fake_->scenario("/v1//messages", "message");
  auto c = config();
  c.base_url += "/";
  EXPECT_EQ(run(model(c)->invoke({Message::user("x")}, {})).text(), "Hi!");
  EXPECT_EQ(fake_->only_request()["path"], "/v1//messages");
}

TEST_F(AnthropicFake, StreamTextToolInputUsageAndDone) {
  Json blocks = Json::array({Json{{"type", "text"}, {"pieces", {"Hel", "lo"}}},
                             Json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"},
                                  {"pieces", {"", "{\"city\": ", "\"Paris\"}"}}},
                             Json{{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "noop"}, {"pieces", Json::array()}}});
  fake_->scenario(kPath, "stream",
                  {{"blocks", blocks},
                   {"stop_reason", "tool_use"},
                   {"usage", {{"input", 10}, {"output", 5}, {"cache_creation", 2}, {"cache_read", 3}}}});
  auto items = run(drain(model()->stream({Message::user("x")}, {})));
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"Hel", "lo"}));
  std::vector<ChatStreamEvent::ToolCallDelta> deltas;
  for (const auto& item : items)
    if (auto* d = as_tool_delta(item)) deltas.push_back(*d);
  ASSERT_EQ(deltas.size(), 3u);
  for (const auto& d : deltas) {
    EXPECT_EQ(d.index, 0u);  // the position of the call, not the block index 1
    EXPECT_FALSE(d.id);
    EXPECT_FALSE(d.name);
  }
  EXPECT_EQ(deltas[1].arguments_delta, "{\"city\": ");
  const auto* done = as_done(items.back());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.text(), "Hello");
  ASSERT_EQ(done->response.message.tool_calls.size(), 2u);
  EXPECT_EQ(done->response.message.tool_calls[0], (ToolCall{"toolu_1", "get_weather", Json{{"city", "Paris"}}}));
  EXPECT_EQ(done->response.message.tool_calls[1], (ToolCall{"toolu_2", "noop", nullptr}));
  EXPECT_EQ(done->response.finish_reason, FinishReason::ToolCalls);
  EXPECT_EQ(done->response.usage, (TokenUsage{10, 5, 15, 2, 3}));
  EXPECT_EQ(done->response.model, "claude-x");
  EXPECT_NE(fake_->only_request()["body"].get<std::string>().find(R"("stream":true)"), std::string::npos);
}

TEST_F(AnthropicFake, StreamMappingsDifferFromInvoke) {
  struct Case {
    const char* name;
    Json args;
    FinishReason finish;
    std::string text;
  };
  const Case cases[] = {
      {"stop_sequence is Other here", {{"stop_reason", "stop_sequence"}}, FinishReason::Other, "Hello!"},
      {"tool_use without calls", {{"stop_reason", "tool_use"}}, FinishReason::ToolCalls, "Hello!"},
      {"max_tokens", {{"stop_reason", "max_tokens"}}, FinishReason::Length, "Hello!"},
      {"thinking deltas never show",
       {{"blocks", {{{"type", "thinking"}, {"pieces", {"hmm"}}}, {{"type", "text"}, {"pieces", {"x"}}}}}},
       FinishReason::Stop, "x"},
  };
  auto m = model();
  for (const auto& c : cases) {
    fake_->reset();
    fake_->scenario(kPath, "stream", c.args);
    auto items = run(drain(m->stream({Message::user("x")}, {})));
    const auto* done = as_done(items.back());
    ASSERT_NE(done, nullptr) << c.name;
    EXPECT_EQ(done->response.finish_reason, c.finish) << c.name;
    EXPECT_EQ(done->response.text(), c.text) << c.name;
  }
}

TEST_F(AnthropicFake, ForcedToolStaysAToolCallWhenStreamed) {
  fake_->scenario(kPath, "stream",
                  {{"blocks", {{{"type", "tool_use"}, {"id", "t"}, {"name", "quorvane__submit_response"},
                                {"pieces", {"{\"a\":", "1}"}}}}},
                   {"stop_reason", "tool_use"}});
  ChatOptions o;
  o.response_format = Json{{"type", "json_schema"}, {"json_schema", {{"schema", {{"type", "object"}}}}}};
  auto items = run(drain(model()->stream({Message::user("x")}, o)));
  const auto* done = as_done(items.back());
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->response.message.content.empty());
  ASSERT_EQ(done->response.message.tool_calls.size(), 1u);
  EXPECT_EQ(done->response.message.tool_calls[0], (ToolCall{"t", "quorvane__submit_response", Json{{"a", 1}}}));
}

TEST_F(AnthropicFake, StreamEndings) {
  struct Case {
    const char* name;
    bool raw;
    Json spec;
    std::vector<std::string> deltas;
    const char* error;  // nullptr: Done
  };
  const Case cases[] = {
      {"service error event ends the stream as a failure", false,
       {{"blocks", {{{"type", "text"}, {"pieces", {"par", "tial"}}}}}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
       {"par", "tial"}, "stream error: overloaded_error: Overloaded"},
      {"skipped data: empty, [DONE], not JSON, not an object, no type", true,
       {{"sse", {"", "[DONE]", "{broken", "[1]", R"({"x":1})",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})"}}},
       {"ok", ""}, nullptr},
      {"fragment for a block that opened no call", true,
       {{"sse", {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})"}}},
       {}, nullptr},
      {"body ends right after the head", true, {{"body", ""}, {"headers", {{"Content-Type", "text/event-stream"}}}}, {}, nullptr},
      {"connection cut midway", false, {{"blocks", {{{"type", "text"}, {"pieces", {"abc", "def", "ghi"}}}}}},
       {}, "sse: Transport error: "},
  };
  auto m = model();
  for (const auto& c : cases) {
    fake_->reset();
    if (c.raw) fake_->route(kPath, c.spec);
    else if (std::string_view(c.name) == "connection cut midway") fake_->scenario(kPath, "stream", c.spec, {{"abort_after", 900}});
    else fake_->scenario(kPath, "stream", c.spec);
    auto items = run(drain(m->stream({Message::user("x")}, {})));
    ASSERT_FALSE(items.empty()) << c.name;
    if (std::string_view(c.name) != "connection cut midway") {
      EXPECT_EQ(delta_texts(items), c.deltas) << c.name;
    }
    if (c.error) {
      const qv::Error* e = as_error(items.back());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->detail().rfind(c.error, 0), 0u) << c.name << ": " << e->detail();
      for (const auto& item : items) EXPECT_EQ(as_done(item), nullptr) << c.name;
    } else {
      const auto* done = as_done(items.back());
      ASSERT_NE(done, nullptr) << c.name;
      if (c.deltas.empty()) {
        EXPECT_TRUE(done->response.message.content.empty()) << c.name;
        EXPECT_TRUE(done->response.message.tool_calls.empty()) << c.name;
        EXPECT_EQ(done->response.usage, TokenUsage{}) << c.name;
        EXPECT_EQ(done->response.finish_reason, FinishReason::Stop) << c.name;
      }
    }
  }
}

TEST(AnthropicStream, UsageKeysAndRawArguments) {
  AnthropicStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_event(Json::parse(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":4}}})"), out);
  s.on_event(Json::parse(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t"}})"), out);
  s.on_event(Json::parse(R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{no"}})"), out);
  s.on_event(Json::parse(R"({"type":"content_block_delta","index":-1,"delta":{"type":"input_json_delta","partial_json":"x"}})"), out);
  s.on_event(Json::parse(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":5}})"), out);
  s.on_event(Json::parse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"), out);
  ASSERT_EQ(out.size(), 1u);
  ChatResponse r = s.finish();
  EXPECT_EQ(r.usage, (TokenUsage{10, 5, 15, 0, 4}));
  EXPECT_EQ(r.message.tool_calls, (std::vector<ToolCall>{{"t", "", "{no"}}));
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);

  AnthropicStreamState t("m");
  t.on_event(Json::parse(R"({"type":"message_start","message":{"usage":{"input_tokens":10}}})"), out);
  t.on_event(Json::parse(R"({"type":"message_start","message":{"usage":{}}})"), out);  // a usage without keys zeroes
  EXPECT_EQ(t.finish().usage, TokenUsage{});
}

}  // namespace
