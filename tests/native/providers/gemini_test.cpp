#include <gtest/gtest.h>

#include <limits>

#include "providers-gemini/chat.hpp"
#include "providers-gemini/embeddings.hpp"
#include "support.hpp"

namespace {

using namespace qv::core;
using namespace qv::providers::gemini;
using namespace qv::providers::testing;
using Json = nlohmann::json;

Message calls(std::vector<ToolCall> tool_calls) {
  Message m;
  m.role = Role::Assistant;
  m.tool_calls = std::move(tool_calls);
  return m;
}

// ---------------------------------------------------------------------------
// Endpoints

TEST(GeminiEndpoints, UrlsAndHeaders) {
  GeminiChatConfig key;
  key.api_key = "AIza-secret";
  key.base_url = "https://g.example//";
  key.model = "gemini-1.5-flash";
  GeminiChatConfig vertex = key;
  vertex.api_key.clear();
  vertex.base_url = "https://us-central1-aiplatform.example";
  vertex.vertex = GeminiVertexConfig{"my-proj", "us-central1", "ya29.token"};
  struct Case {
    const GeminiChatConfig* config;
    std::string_view method;
    const char* url;
  };
  const Case cases[] = {
      {&key, kGenerateMethod, "https://g.example/v1beta/models/gemini-1.5-flash:generateContent"},
      {&key, kStreamMethod, "https://g.example/v1beta/models/gemini-1.5-flash:streamGenerateContent?alt=sse"},
      {&vertex, kGenerateMethod,
       "https://us-central1-aiplatform.example/v1/projects/my-proj/locations/us-central1/publishers/google/models/gemini-1.5-flash:generateContent"},
      {&vertex, kStreamMethod,
       "https://us-central1-aiplatform.example/v1/projects/my-proj/locations/us-central1/publishers/google/models/gemini-1.5-flash:streamGenerateContent?alt=sse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gemini_chat_url(*c.config, c.method), c.url);
    EXPECT_EQ(gemini_chat_url(*c.config, c.method).find("secret"), std::string::npos);
  }

  // Outside input cannot change the target of the URL.
  GeminiChatConfig odd = vertex;
  odd.model = "m/../x?key=1#f";
  odd.vertex->project = "p/../../other";
  odd.vertex->location = "l?x";
  EXPECT_EQ(gemini_chat_url(odd, kGenerateMethod),
            "https://us-central1-aiplatform.example/v1/projects/p%2F..%2F..%2Fother/locations/l%3Fx/publishers/google/models/m%2F..%2Fx%3Fkey%3D1%23f:generateContent");

  auto h = gemini_chat_headers(key);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "x-goog-api-key");
  EXPECT_EQ(h[0].value, "AIza-secret");
  EXPECT_TRUE(h[0].sensitive);
  h = gemini_chat_headers(vertex);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "authorization");
  EXPECT_EQ(h[0].value, "Bearer ya29.token");
  EXPECT_TRUE(h[0].sensitive);
}

// ---------------------------------------------------------------------------
// Request body

TEST(GeminiBody, GoldenBodies) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    ChatOptions options;
    const char* expected;
  };
  ChatOptions all;
  all.temperature = 0.7f;
  all.top_p = std::numeric_limits<float>::quiet_NaN();
  all.max_tokens = 256;
  all.stop = std::vector<std::string>{};
  all.seed = 1;
  all.tool_choice = Json("any");
  all.response_format = Json{{"type", "json_schema"}, {"json_schema", {{"name", "r"}, {"schema", {{"type", "object"}}}}}};
  all.tools.push_back({"get_weather", "Weather now", Json{{"type", "object"}}});
  Message cached = Message::user("c");
  cached.cache = true;
  const Case cases[] = {
      {"nothing", {}, {}, R"({"contents":[]})"},
      {"only system messages, images ignored",
       {Message::system("a"), with_parts(Role::System, {ContentPart::image(ImageSource::url("u")), ContentPart::text("b")})}, {},
       R"({"contents":[],"system_instruction":{"parts":[{"text":"a\nb"}]}})"},
      {"empty system texts give no instruction", {Message::system(""), Message::system("")}, {}, R"({"contents":[]})"},
      {"user parts", {with_parts(Role::User, {}), with_parts(Role::User, {ContentPart::text(""), ContentPart::image(ImageSource::base64("image/png", "iVBO")), ContentPart::image(ImageSource::url("gs://b/f.png"))}), cached}, {},
       R"({"contents":[{"parts":[],"role":"user"},{"parts":[{"text":""},{"inline_data":{"data":"iVBO","mime_type":"image/png"}},{"file_data":{"file_uri":"gs://b/f.png"}}],"role":"user"},{"parts":[{"text":"c"}],"role":"user"}]})"},
      {"assistant: parts, or text and calls only",
       {Message::assistant("plain"),
        [] {
          Message m = calls({{"gemini-0", "f", Json{{"b", 1}, {"a", 2}}}, {"gemini-1", "g", nullptr}});
          m.content = {ContentPart::image(ImageSource::url("u")), ContentPart::text("think")};
          return m;
        }()},
       {},
       R"({"contents":[{"parts":[{"text":"plain"}],"role":"model"},{"parts":[{"text":"think"},{"function_call":{"args":{"a":2,"b":1},"name":"f"}},{"function_call":{"args":null,"name":"g"}}],"role":"model"}]})"},
      {"every option", {Message::user("q")}, all,
       R"({"contents":[{"parts":[{"text":"q"}],"role":"user"}],"generationConfig":{"maxOutputTokens":256,"responseMimeType":"application/json","responseSchema":{"type":"object"},"stopSequences":[],"temperature":0.699999988079071,"topP":null},"tools":[{"function_declarations":[{"description":"Weather now","name":"get_weather","parameters":{"type":"object"}}]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_gemini_chat_body(c.messages, c.options).dump(), c.expected) << c.name;
}

TEST(GeminiBody, ToolResultsNameTheCallTheyAnswer) {
  Message named;
  named.role = Role::Tool;
  named.name = "fallback_name";
  named.content = {ContentPart::text("sunny")};
  Message plain;
  plain.role = Role::Tool;
  plain.content = {ContentPart::text(" [1, 2] ")};
  std::vector<Message> messages{
      Message::user("q"),
      calls({{"gemini-0", "get_weather", Json::object()}, {"gemini-1", "get_time", Json::object()}}),
      tool_result_message("gemini-1", R"({"t":"noon"})"),
      tool_result_message("gemini-0", "12.5"),
      calls({{"gemini-0", "get_news", Json::object()}}),
      tool_result_message("gemini-0", "none"),
      tool_result_message("unknown", "x"),
      named,
      plain,
  };
  Json body = build_gemini_chat_body(messages, {});
  std::vector<std::string> responses;
  for (const auto& c : body["contents"])
    if (c["role"] == "function") responses.push_back(c["parts"].dump());
  EXPECT_EQ(responses, (std::vector<std::string>{
                           R"([{"function_response":{"name":"get_time","response":{"t":"noon"}}}])",
                           R"([{"function_response":{"name":"get_weather","response":12.5}}])",
                           R"([{"function_response":{"name":"get_news","response":"none"}}])",
                           R"([{"function_response":{"name":"","response":"x"}}])",
                           R"([{"function_response":{"name":"fallback_name","response":"sunny"}}])",
                           R"([{"function_response":{"name":"","response":[1,2]}}])",
                       }));
}

TEST(GeminiBody, ResponseFormatRules) {
  struct Case {
    Json format;
    const char* config;  // nullptr: no generationConfig
  };
  const Case cases[] = {
      {Json{{"type", "json_object"}}, R"({"responseMimeType":"application/json"})"},
      {Json{{"type", "json_schema"}}, R"({"responseMimeType":"application/json"})"},
      {Json{{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}}, R"({"responseMimeType":"application/json","responseSchema":{"name":"x"}})"},
      {Json{{"type", "text"}}, nullptr},
      {Json{{"type", 1}}, nullptr},
      {Json("json_object"), nullptr},
  };
  for (const auto& c : cases) {
    ChatOptions o;
    o.response_format = c.format;
    Json body = build_gemini_chat_body({}, o);
    if (c.config) EXPECT_EQ(body["generationConfig"].dump(), c.config) << c.format;
    else EXPECT_FALSE(body.contains("generationConfig")) << c.format;
  }
}

// ---------------------------------------------------------------------------
// Whole replies

TEST(GeminiReply, PartsFinishAndUsage) {
  struct Case {
    const char* name;
    const char* reply;
    std::string text;
    std::vector<ToolCall> calls;
    FinishReason finish;
    TokenUsage usage;
  };
  const Case cases[] = {
      {"texts joined, odd parts skipped",
       R"({"candidates":[{"content":{"parts":[{"text":"Hel"},7,{"text":3},{"text":"lo"}]},"finishReason":"STOP"}]})", "Hello", {},
       FinishReason::Stop, {}},
      {"text and calls, numbered per reply",
       R"({"candidates":[{"content":{"parts":[{"text":"t"},{"functionCall":{"name":"f","args":{"a":1}}},{"text":"u","functionCall":{"args":[1]}}]}}]})",
       "tu", {{"gemini-0", "f", Json{{"a", 1}}}, {"gemini-1", "", Json::array({1})}}, FinishReason::ToolCalls, {}},
      {"call without args, call that is not an object",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}},{"functionCall":"x"}]},"finishReason":"MAX_TOKENS"}]})", "",
       {{"gemini-0", "f", nullptr}, {"gemini-1", "", nullptr}}, FinishReason::Length, {}},
      {"empty candidate keeps the usage",
       R"({"candidates":[{}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":12.0,"totalTokenCount":99}})", "", {},
       FinishReason::Stop, {12, 0, 99, 0, 0}},
      {"safety", R"({"candidates":[{"finishReason":"SAFETY"}]})", "", {}, FinishReason::ContentFilter, {}},
      {"lower-case stop", R"({"candidates":[{"finishReason":"stop"}]})", "", {}, FinishReason::Other, {}},
      {"second candidate ignored",
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]}}],"usageMetadata":[]})", "a", {},
       FinishReason::Stop, {}},
  };
  for (const auto& c : cases) {
    ChatResponse r = parse_gemini_reply(Json::parse(c.reply), "gemini-x");
    EXPECT_EQ(r.text(), c.text) << c.name;
    EXPECT_EQ(r.message.content.size(), c.text.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(r.message.tool_calls, c.calls) << c.name;
    EXPECT_EQ(r.finish_reason, c.finish) << c.name;
    EXPECT_EQ(r.usage, c.usage) << c.name;
    EXPECT_EQ(r.model, "gemini-x");
  }
  for (const char* bad : {"{}", R"({"candidates":[]})", R"({"error":{"code":400,"message":"bad"}})", "[]"}) {
    EXPECT_EQ(thrown([&] { parse_gemini_reply(Json::parse(bad), "m"); }).detail(), "gemini: no candidates") << bad;
  }
}

TEST(GeminiStream, StateDiffersFromInvoke) {
  GeminiStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_chunk(Json::parse(R"({"candidates":[{"content":{"parts":[{"text":"a","functionCall":{"name":"f","args":{}}},{"text":""}]}}],
      "usageMetadata":{"promptTokenCount":10}})"), out);
  s.on_chunk(Json::parse(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"g"}}]},"finishReason":"MAX_TOKENS"}],
      "usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":15}})"), out);
  s.on_chunk(Json::parse(R"({"candidates":[]})"), out);  // nothing, not an error
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].as_delta()->text, "a");
  ChatResponse r = s.finish();
  EXPECT_EQ(r.message.tool_calls, (std::vector<ToolCall>{{"gemini-0", "f", Json::object()}, {"gemini-1", "g", nullptr}}));
  EXPECT_EQ(r.finish_reason, FinishReason::ToolCalls);  // whatever the last finish value
  EXPECT_EQ(r.usage, (TokenUsage{10, 5, 15, 0, 0}));

  GeminiStreamState t("m");
  t.on_chunk(Json::parse(R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":3}})"), out);
  t.on_chunk(Json::parse(R"({"candidates":[{"content":{}}],"usageMetadata":{}})"), out);
  ChatResponse u = t.finish();
  EXPECT_EQ(u.finish_reason, FinishReason::Length);  // kept from the earlier chunk
  EXPECT_EQ(u.usage, TokenUsage{});                  // reset by the empty object
}

TEST(GeminiStream, FunctionCallsCountTowardTheSizeCap) {
  GeminiStreamState s("m");
  std::vector<ChatStreamEvent> out;
  Json chunk = {{"candidates",
                 {{{"content",
                    {{"parts", {{{"functionCall",
                                  {{"name", "f"}, {"args", {{"q", std::string(qv::http::kMaxStreamedReplyBytes / 2, 'x')}}}}}}}}}}}}}};
  s.on_chunk(chunk, out);
  EXPECT_EQ(thrown([&] { s.on_chunk(chunk, out); }).detail().rfind("stream: reply larger than", 0), 0u);
}

// ---------------------------------------------------------------------------
// Against the fake service

class GeminiFake : public ServiceFakeTest<"gemini"> {
 protected:
  static GeminiChatConfig config() {
    GeminiChatConfig c;
    c.api_key = "AIza-secret";
    c.base_url = fake_->url("") + "//";
    c.model = "gemini-x";
    c.timeout = std::chrono::seconds(10);
    return c;
  }
  static std::shared_ptr<GeminiChatModel> model(GeminiChatConfig c = config()) { return GeminiChatModel::create(std::move(c)); }
};

TEST_F(GeminiFake, ApiKeyModeKeepsTheKeyOutOfTheUrl) {
  fake_->scenario("/v1beta/models/gemini-x:generateContent", "generate",
                  {{"parts", {{{"text", "Hi"}}}}, {"usage", {{"prompt", 4}, {"candidates", 1}, {"total", 5}}}});
  int hooks = 0;
  auto c = config();
  c.on_request = qv::http::make_request_hook([&](std::string_view m, const Json&) {
    EXPECT_EQ(m, "gemini-x");
    ++hooks;
  });
  TraceCapture capture;
  ChatResponse r = run(model(c)->invoke({Message::system("s"), Message::user("q")}, {}));
  EXPECT_EQ(r.text(), "Hi");
  EXPECT_EQ(r.usage, (TokenUsage{4, 1, 5, 0, 0}));
  EXPECT_EQ(r.model, "gemini-x");
  EXPECT_EQ(hooks, 1);
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], "/v1beta/models/gemini-x:generateContent");
  EXPECT_TRUE(req["query"].empty());
  EXPECT_EQ(req["headers"]["x-goog-api-key"], "AIza-secret");
  EXPECT_FALSE(req["headers"].contains("authorization"));
  EXPECT_EQ(req["body"], R"({"contents":[{"parts":[{"text":"q"}],"role":"user"}],"system_instruction":{"parts":[{"text":"s"}]}})");
  int ours = 0;
  for (const auto& e : capture.events()) {
    if (e.target != "quorvane_providers_gemini") continue;
    ++ours;
    EXPECT_EQ(e.message, "gemini invoke");
    EXPECT_EQ(qv::trace::field_text(e.fields.at(0).value), "gemini-x");
  }
  EXPECT_EQ(ours, 1);

  // An empty key is still sent, as an empty header.
  fake_->reset();
  fake_->scenario("/v1beta/models/gemini-x:generateContent", "generate");
  c = config();
  c.api_key.clear();
  run(model(c)->invoke({Message::user("q")}, {}));
  req = fake_->only_request();
  ASSERT_TRUE(req["headers"].contains("x-goog-api-key"));
  EXPECT_EQ(req["headers"]["x-goog-api-key"], "");
}

TEST_F(GeminiFake, VertexModeAndStreamQuery) {
  fake_->scenario("/v1/projects/proj/locations/europe-west4/publishers/google/models/gemini-x:streamGenerateContent",
                  "stream", {{"chunks", {{{{"text", "Hel"}}}, {{{"text", "lo"}}}}}});
  auto c = config();
  c.api_key.clear();
  c.vertex = GeminiVertexConfig{"proj", "europe-west4", "ya29.secret"};
  auto items = run(drain(model(c)->stream({Message::user("q")}, {})));
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_NE(as_done(items.back()), nullptr);
  EXPECT_EQ(as_done(items.back())->response.text(), "Hello");
  Json req = fake_->only_request();
  EXPECT_EQ(req["query"], Json::parse(R"([["alt","sse"]])"));
  EXPECT_EQ(req["headers"]["authorization"], "Bearer ya29.secret");
  EXPECT_FALSE(req["headers"].contains("x-goog-api-key"));
}

TEST_F(GeminiFake, StreamChunksUsageAndFinish) {
  const char* path = "/v1beta/models/gemini-x:streamGenerateContent";
  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> deltas;
    size_t calls;
    FinishReason finish;
    TokenUsage usage;
    Json reply = Json::object();
  };
  const Case cases[] = {
      {"text and a call, last usage wins",
       {{"chunks", {{{{"text", "a"}}}, {{{"text", "b"}}, {{"function_call", {{"name", "f"}, {"args", {{"x", 1}}}}}}}}},
        {"usage", {{"prompt", 10}, {"candidates", 5}, {"total", 15}}},
        {"finish_reason", "MAX_TOKENS"}},
       {"a", "b"}, 1, FinishReason::ToolCalls, {10, 5, 15, 0, 0}},
      {"no finish reason", {{"chunks", {{{{"text", "a"}}}}}, {"finish_reason", nullptr}}, {"a"}, 0, FinishReason::Stop, {}},
      {"max tokens", {{"finish_reason", "MAX_TOKENS"}}, {"Hel", "lo"}, 0, FinishReason::Length, {}},
      {"every byte its own chunk",
       {{"chunks", {{{{"text", "h\xc3\xa9"}}}, {{{"text", "llo"}}}}}, {"usage", {{"prompt", 2}, {"candidates", 1}, {"total", 3}}}},
       {"h\xc3\xa9", "llo"}, 0,
       FinishReason::Stop, {2, 1, 3, 0, 0}, {{"drip_delay", 0.0}}},
  };
  auto m = model();
  for (const auto& c : cases) {
    fake_->reset();
    fake_->scenario(path, "stream", c.args, c.reply);
    auto items = run(drain(m->stream({Message::user("q")}, {})));
    EXPECT_EQ(delta_texts(items), c.deltas) << c.name;
    const auto* done = as_done(items.back());
    ASSERT_NE(done, nullptr) << c.name;
    EXPECT_EQ(done->response.message.tool_calls.size(), c.calls) << c.name;
    EXPECT_EQ(done->response.finish_reason, c.finish) << c.name;
    EXPECT_EQ(done->response.usage, c.usage) << c.name;
    for (const auto& item : items) EXPECT_EQ(as_tool_delta(item), nullptr) << c.name;
  }
}

TEST_F(GeminiFake, StreamEndings) {
  const char* path = "/v1beta/models/gemini-x:streamGenerateContent";
  auto m = model();

  // The service reports a failure after the head as an error chunk.
  fake_->scenario(path, "stream",
                  {{"chunks", {{{{"text", "par"}}}}}, {"error", {{"code", 503}, {"message", "The model is overloaded."}, {"status", "UNAVAILABLE"}}}});
  auto items = run(drain(m->stream({Message::user("q")}, {})));
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"par"}));
  ASSERT_NE(as_error(items.back()), nullptr);
  EXPECT_EQ(as_error(items.back())->detail(), "stream error: UNAVAILABLE: The model is overloaded.");

  // Empty, [DONE] and broken data are skipped; CRLF framing.
  fake_->reset();
  fake_->route(path, {{"sse", {Json{{"data", ""}, {"eol", "\r\n"}}, Json{{"data", "[DONE]"}, {"eol", "\r\n"}},
                               Json{{"data", "{broken"}, {"eol", "\r\n"}},
                               Json{{"data", R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"}, {"eol", "\r"}}}}});
  items = run(drain(m->stream({Message::user("q")}, {})));
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"ok"}));
  ASSERT_NE(as_done(items.back()), nullptr);

  // A body without any event.
  fake_->reset();
  fake_->route(path, {{"body", ""}});
  items = run(drain(m->stream({Message::user("q")}, {})));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(as_done(items[0]), nullptr);
  EXPECT_EQ(as_done(items[0])->response, (ChatResponse{Message{Role::Assistant, {}, {}, {}, {}, false}, FinishReason::Stop, {}, "gemini-x"}));

  // A cut connection drops what was collected.
  fake_->reset();
  fake_->scenario(path, "stream", {{"chunks", {{{{"text", "a"}}}, {{{"text", "b"}}}, {{{"text", "c"}}}}}}, {{"abort_after", 150}});
  items = run(drain(m->stream({Message::user("q")}, {})));
  ASSERT_NE(as_error(items.back()), nullptr);
  EXPECT_EQ(as_error(items.back())->detail().rfind("sse: Transport error: ", 0), 0u);

  // The total timeout bounds the whole streamed body.
  items = stream_past_total_timeout([&](std::chrono::milliseconds timeout, double gap) {
    fake_->reset();
    fake_->scenario(path, "stream", {{"chunks", Json::parse(R"([[{"text":"a"}],[{"text":"b"}],[{"text":"c"}],[{"text":"d"}],[{"text":"e"}]])")}},
                    {{"sse_delay", gap}});
    auto slow = config();
    slow.timeout = timeout;
    return run(drain(model(slow)->stream({Message::user("q")}, {})));
  });
  ASSERT_NE(as_error(items.back()), nullptr);
  EXPECT_EQ(as_error(items.back())->detail().rfind("sse: Transport error: ", 0), 0u) << as_error(items.back())->detail();
  EXPECT_LT(delta_texts(items).size(), 5u);
  for (const auto& item : items) EXPECT_EQ(as_done(item), nullptr);

  // A status error fails the stream operation itself.
  fake_->reset();
  fake_->scenario(path, "error", {{"status", 429}});
  EXPECT_EQ(run_error(m->stream({Message::user("q")}, {})).kind(), qv::ErrorKind::RateLimited);
  fake_->reset();
  fake_->route(path, {{"status", 500}, {"body", "oops"}});
  EXPECT_EQ(run_error(m->stream({Message::user("q")}, {})).detail(), "500 Internal Server Error: oops");
}

TEST_F(GeminiFake, InvokeErrors) {
  const char* path = "/v1beta/models/gemini-x:generateContent";
  auto m = model();
  fake_->scenario(path, "error", {{"status", 400}});
  qv::Error e = run_error(m->invoke({}, {}));
  EXPECT_EQ(e.detail().rfind("400 Bad Request: {", 0), 0u) << e.detail();
  EXPECT_EQ(e.detail().find("AIza-secret"), std::string::npos);
  fake_->reset();
  fake_->route(path, {{"body", R"({"promptFeedback":{"blockReason":"SAFETY"}})"}});
  EXPECT_EQ(run_error(m->invoke({}, {})).detail(), "gemini: no candidates");
  fake_->reset();
  fake_->route(path, {{"body", "nope"}});
  EXPECT_EQ(run_error(m->invoke({}, {})).detail().rfind("decode: ", 0), 0u);
  auto c = config();
  c.base_url = "";
  e = run_error(model(c)->invoke({}, {}));
  EXPECT_EQ(e.detail().rfind("send: ", 0), 0u);
  EXPECT_EQ(e.detail().find("AIza-secret"), std::string::npos);
  c = config();
  c.vertex = GeminiVertexConfig{"p", "l", "bad\ntoken"};
  EXPECT_EQ(run_error(model(c)->invoke({}, {})).detail().rfind("send: ", 0), 0u);
}

// ---------------------------------------------------------------------------
// Embeddings

TEST(GeminiEmbedBody, ReferencesAndRequests) {
  GeminiEmbedderConfig c;
  c.base_url = "https://g.example//";
  c.model = "text-embedding-004";
  EXPECT_EQ(gemini_model_reference("text-embedding-004"), "models/text-embedding-004");
  EXPECT_EQ(gemini_model_reference("models/x"), "models/x");
  EXPECT_EQ(gemini_model_reference("tunedModels/x"), "models/tunedModels/x");
  EXPECT_EQ(gemini_embed_url(c), "https://g.example/v1beta/models/text-embedding-004:batchEmbedContents");
  c.model = "models/a b";
  EXPECT_EQ(gemini_embed_url(c), "https://g.example/v1beta/models/a%20b:batchEmbedContents");
  c.model = "e";
  EXPECT_EQ(build_gemini_embed_body(c, {"x", "y"}, std::nullopt).dump(),
            R"({"requests":[{"content":{"parts":[{"text":"x"}]},"model":"models/e"},{"content":{"parts":[{"text":"y"}]},"model":"models/e"}]})");
  c.output_dimensionality = 256;
  EXPECT_EQ(build_gemini_embed_body(c, {"x"}, std::string("RETRIEVAL_QUERY")).dump(),
            R"({"requests":[{"content":{"parts":[{"text":"x"}]},"model":"models/e","output_dimensionality":256,"task_type":"RETRIEVAL_QUERY"}]})");
}

TEST(GeminiEmbedReply, Shapes) {
  EXPECT_EQ(parse_gemini_embed_reply(Json::parse(R"({"embeddings":[{"values":[1,-2,0.5,"x",null]},{"values":[]}]})")),
            (std::vector<Vector>{{1.0f, -2.0f, 0.5f}, {}}));
  const std::pair<const char*, const char*> bad[] = {
      {"{}", "gemini embed: missing `embeddings`"},
      {"[]", "gemini embed: missing `embeddings`"},
      {R"({"embedding":{"values":[1]}})", "gemini embed: missing `embeddings`"},
      {R"({"embeddings":{}})", "gemini embed: missing `embeddings`"},
      {R"({"embeddings":[{"values":[1]},{}]})", "gemini embed: missing `values`"},
      {R"({"embeddings":[{"values":"AAAA"}]})", "gemini embed: missing `values`"},
  };
  for (auto [text, expected] : bad) {
    EXPECT_EQ(thrown([&] { parse_gemini_embed_reply(Json::parse(text)); }).detail(), expected) << text;
  }
}

TEST_F(GeminiFake, EmbedderRequestsAndErrors) {
  const char* path = "/v1beta/models/text-embedding-004:batchEmbedContents";
  GeminiEmbedderConfig c;
  c.api_key = "AIza-embed-secret";
  c.base_url = fake_->url("/");
  c.model = "text-embedding-004";
  c.task_type_document = "RETRIEVAL_DOCUMENT";
  c.task_type_query = "RETRIEVAL_QUERY";
  c.dimensions = 768;
  c.timeout = std::chrono::seconds(10);
  auto e = GeminiEmbedder::create(c);
  EXPECT_EQ(e->dimensions(), 768u);
  EXPECT_EQ(e->name(), "text-embedding-004");

  EXPECT_TRUE(run(e->embed_documents({})).empty());
  EXPECT_TRUE(fake_->requests().empty());

  fake_->scenario(path, "embed", {{"vectors", {{1, 2}, {3}, {4}}}});
  TraceCapture capture;
  auto vectors = run(e->embed_documents({"a", "b", "c"}));
  EXPECT_EQ(vectors, (std::vector<Vector>{{1.0f, 2.0f}, {3.0f}, {4.0f}}));
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], path);
  EXPECT_TRUE(req["query"].empty());
  EXPECT_EQ(req["headers"]["x-goog-api-key"], "AIza-embed-secret");
  EXPECT_EQ(req["headers"]["accept"], "application/json");
  Json body = Json::parse(req["body"].get<std::string>());
  ASSERT_EQ(body["requests"].size(), 3u);
  for (const auto& r : body["requests"]) EXPECT_EQ(r["task_type"], "RETRIEVAL_DOCUMENT");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "gemini embed batch");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(qv::trace::field_text(events[0].fields[0].value), "text-embedding-004");
  EXPECT_EQ(events[0].fields[1].name, "n");
  EXPECT_EQ(qv::trace::field_text(events[0].fields[1].value), "3");

  fake_->reset();
  fake_->scenario(path, "embed", {{"vectors", {{1}, {2}}}});
  EXPECT_EQ(run(e->embed_query("q")), (Vector{2.0f}));
  EXPECT_EQ(Json::parse(fake_->only_request()["body"].get<std::string>())["requests"][0]["task_type"], "RETRIEVAL_QUERY");

  struct Case {
    Json reply;
    const char* expected;  // nullptr: rate limited
  };
  const Case cases[] = {
      {{{"status", 400}, {"body", "bad"}}, "gemini embed 400 Bad Request: bad"},
      {{{"status", 429}, {"body", "{}"}}, nullptr},
      {{{"body", R"({"embeddings":[]})"}}, "embed_query: empty result"},
      {{{"body", "x"}}, "decode: "},
  };
  for (const auto& cs : cases) {
    fake_->reset();
    fake_->route(path, cs.reply);
    qv::Error err = run_error(e->embed_query("q"));
    if (!cs.expected) {
      EXPECT_EQ(err.kind(), qv::ErrorKind::RateLimited);
      continue;
    }
    EXPECT_EQ(err.detail().rfind(cs.expected, 0), 0u) << err.detail();
  }
  fake_->reset();
  fake_->scenario(path, "embed", {{"vectors", {{1}}}});
  auto keyless = c;
  keyless.api_key.clear();
  run(GeminiEmbedder::create(keyless)->embed_query("q"));
  req = fake_->only_request();
  ASSERT_TRUE(req["headers"].contains("x-goog-api-key"));
  EXPECT_EQ(req["headers"]["x-goog-api-key"], "");

  auto bad = c;
  bad.base_url = "http://127.0.0.1:1";
  qv::Error err = run_error(GeminiEmbedder::create(bad)->embed_query("q"));
  EXPECT_EQ(err.detail().rfind("send: ", 0), 0u);
  EXPECT_EQ(err.detail().find("secret"), std::string::npos);
}

}  // namespace
