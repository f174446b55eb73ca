// The Bedrock models against tests/fakes/bedrock_fake.py on 127.0.0.1: wire
// requests, signatures checked by the fake, status and stream failures.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "event_stream_frames.hpp"
#include "fake_bedrock.hpp"
#include "json/writer.hpp"
#include "providers-bedrock/converse.hpp"
#include "providers-bedrock/embeddings.hpp"
#include "providers-bedrock/invoke_model.hpp"
#include "trace/trace.hpp"

namespace qv::providers::bedrock {
namespace {

using core::ChatOptions;
using core::ChatStreamEvent;
using core::Message;
using testing::FakeBedrock;
using testing::run;

constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

class BedrockFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeBedrock(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  static BedrockChatConfig config(std::string model_id = "anthropic.claude-3-haiku-20240307-v1:0") {
    BedrockChatConfig c;
    c.access_key_id = "AKIDEXAMPLE";
    c.secret_access_key = kSecret;
    c.region = "us-east-1";
    c.model_id = std::move(model_id);
    c.endpoint_override = fake_->base_url() + "/";
    c.timeout = std::chrono::seconds(20);
    return c;
  }

  static BedrockEmbedderConfig embed_config(std::string model_id, BedrockEmbedFormat format) {
    BedrockEmbedderConfig c;
    c.access_key_id = "AKIDEXAMPLE";
    c.secret_access_key = kSecret;
    c.region = "us-west-2";
    c.model_id = std::move(model_id);
    c.dimensions = 3;
    c.endpoint_override = fake_->base_url();
    c.timeout = std::chrono::seconds(20);
    c.format = format;
    return c;
  }

  static void expect_signatures_ok(const std::optional<std::string>& token = std::nullopt) {
    const Json results = fake_->verify(kSecret, token);
    ASSERT_FALSE(results.empty());
    for (const auto& r : results) EXPECT_TRUE(r["ok"].get<bool>()) << r["why"];
  }

  static FakeBedrock* fake_;
};

FakeBedrock* BedrockFakeTest::fake_ = nullptr;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

struct Drained {
  std::vector<ChatStreamEvent> events;
  std::optional<std::string> error;
};

Drained drain(const core::ChatModel& model, std::vector<Message> messages, const ChatOptions& options = {}) {
  return run([&]() -> asio::awaitable<Drained> {
    Drained d;
    auto stream = co_await model.stream(std::move(messages), options);
    for (;;) {
      std::optional<ChatStreamEvent> ev;
      try {
        ev = co_await stream->next();
      } catch (const Error& e) {
        d.error = e.what();
      }
      if (d.error) {
        // The stream is over after an error item.
        if (co_await stream->next()) d.error = "event after error";
        co_return d;
      }
      if (!ev) co_return d;
      d.events.push_back(std::move(*ev));
    }
  }());
}

std::string chunk(const Json& event) {
  return testing::event_frame("chunk", json::dump_compact(Json{{"bytes", crypto::base64_encode(event.dump())}}));
}

// ---------------------------------------------------------------------------

TEST_F(BedrockFakeTest, InvokeSendsSignedAnthropicBodyAndParsesReply) {
  const std::string path = "/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke";
  fake_->route_json(path, {{"content", {{{"type", "text"}, {"text", "Hello"}}}},
                           {"stop_reason", "end_turn"},
                           {"usage", {{"input_tokens", 7}, {"output_tokens", 2}}}});
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> seen;
  auto cfg = bedrock_config_with_on_request(config(), http::make_request_hook([&](std::string_view model, const Json& body) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(model), body);
  }));
  auto model = BedrockChatModel::create(cfg);
  EXPECT_EQ(model->name(), "anthropic.claude-3-haiku-20240307-v1:0");
  ChatOptions opts;
  opts.max_tokens = 50;
  const auto r = run(model->invoke({Message::system("be brief"), Message::user("hi")}, opts));
  EXPECT_EQ(r.text(), "Hello");
  EXPECT_EQ(r.usage, (core::TokenUsage{7, 2, 9, 0, 0}));
  EXPECT_EQ(r.model, "anthropic.claude-3-haiku-20240307-v1:0");

  const Json reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& req = reqs[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], path);
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["headers"]["host"], fmt::format("127.0.0.1:{}", fake_->port()));
  EXPECT_FALSE(req["headers"].contains("x-amz-security-token"));
  EXPECT_TRUE(req["headers"]["authorization"].get<std::string>().starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
  EXPECT_NE(req["headers"]["authorization"].get<std::string>().find(
                "/us-east-1/bedrock/aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "),
            std::string::npos);
  const Json sent = Json::parse(req["body"].get<std::string>());
  EXPECT_EQ(sent["max_tokens"], 50);
  EXPECT_EQ(sent["system"][0]["text"], "be brief");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "anthropic.claude-3-haiku-20240307-v1:0");
  EXPECT_EQ(seen[0].second, sent);  // the hook saw exactly the body sent
  expect_signatures_ok();
}

TEST_F(BedrockFakeTest, SessionTokenIsSentAndSigned) {
  for (const std::string token : {"FQoGZXIvYXdzEJr//token==", ""}) {
    fake_->reset();
    fake_->route_json("/model/m/converse", {{"output", {{"message", {{"content", Json::array()}}}}}});
    auto cfg = config("m");
    cfg.session_token = token;
    auto model = BedrockConverseChatModel::create(cfg);
    run(model->invoke({Message::user("x")}, {}));
    const Json req = fake_->requests().at(0);
    EXPECT_EQ(req["headers"]["x-amz-security-token"], token);
    EXPECT_NE(req["headers"]["authorization"].get<std::string>().find(";x-amz-security-token, Signature="),
              std::string::npos);
    expect_signatures_ok(token);
  }
}

TEST_F(BedrockFakeTest, ModelIdIsEncodedInThePathAndSignedTwiceEncoded) {
  const std::string id = "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us.meta.llama3 x";
  const std::string path =
      "/model/arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Ainference-profile%2Fus.meta.llama3%20x/converse";
  auto cfg = config(id);
  cfg.endpoint_override = fake_->base_url() + "/prefix//";
  fake_->route_json("/prefix" + path, {{"output", {{"message", {{"content", {{{"text", "ok"}}}}}}}}});
  auto model = BedrockConverseChatModel::create(cfg);
  EXPECT_EQ(run(model->invoke({Message::user("x")}, {})).text(), "ok");
  EXPECT_EQ(fake_->requests().at(0)["path"], "/prefix" + path);
  // Without a path prefix the fake's own signature check must agree.
  cfg.endpoint_override = fake_->base_url();
  fake_->reset();
  fake_->route_json(path, {{"output", {{"message", {{"content", {{{"text", "ok"}}}}}}}}});
  run(BedrockConverseChatModel::create(cfg)->invoke({Message::user("x")}, {}));
  expect_signatures_ok();
}

TEST_F(BedrockFakeTest, JsonOperationStatusAndDecodeFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"rate limited", 429, R"({"message":"Too many requests, secret detail"})", "rate limited"},
      {"bad request", 400, R"({"message":"Malformed input request"})",
       R"(provider error: 400 Bad Request: {"message":"Malformed input request"})"},
      {"unknown status", 599, "odd", "provider error: 599 <unknown status code>: odd"},
      {"empty 2xx body", 200, "", "provider error: decode: "},
      {"non-json 2xx body", 200, "<html>", "provider error: decode: "},
      {"array reply", 200, "[]", "provider error: bedrock: missing content blocks"},
  };
  auto model = BedrockChatModel::create(config("m"));
  for (const auto& c : cases) {
    fake_->reset();
    fake_->route_text("/model/m/invoke", c.body, c.status);
    const std::string err = error_of([&] { run(model->invoke({Message::user("x")}, {})); });
    EXPECT_TRUE(err.starts_with(c.want)) << c.name << ": " << err;
    if (c.status == 429) {
      EXPECT_EQ(err.find("secret detail"), std::string::npos);
    }
  }
}

TEST_F(BedrockFakeTest, TransportAndEndpointFailures) {
  auto cfg = config("m");
  // Nothing listens on port 1.
  cfg.endpoint_override = "http://127.0.0.1:1";
  EXPECT_TRUE(error_of([&] { run(BedrockChatModel::create(cfg)->invoke({Message::user("x")}, {})); })
                  .starts_with("provider error: send: "));

  // Credentials never travel in clear text to a remote host.
  for (const char* url : {"http://bedrock.example.com", "http://10.1.2.3:8080", "ftp://127.0.0.1", "127.0.0.1:80"}) {
    cfg.endpoint_override = url;
    EXPECT_EQ(error_of([&] { run(BedrockChatModel::create(cfg)->invoke({Message::user("x")}, {})); }),
              "provider error: send: refusing to send AWS credentials without TLS: the endpoint must be https "
              "(plain http only to a loopback host)")
        << url;
  }
  EXPECT_TRUE(fake_->requests().empty());
}

// Records the events of the Bedrock target.
class Recorder : public trace::Subscriber {
 public:
  bool enabled(trace::Level level, std::string_view target) const override {
    return target == kTraceTarget || level >= trace::Level::Warn;
  }
  void on_event(const trace::Event& e) override {
    std::string line = fmt::format("{} {}", trace::level_name(e.level), e.message);
    for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, trace::field_text(f.value));
    std::lock_guard lock(mu_);
    if (e.target == kTraceTarget) lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(BedrockFakeTest, OneDebugEventPerChatRequestAndAFailingHookChangesNothing) {
  auto recorder = std::make_shared<Recorder>();
  trace::ScopedSubscriber scope(recorder);
  fake_->route_json("/model/m/invoke", {{"content", Json::array()}});
  fake_->route_json("/model/m/converse", {{"output", {{"message", Json::object()}}}});
  fake_->route_chunks("/model/m/invoke-with-response-stream", {});
  fake_->route_chunks("/model/m/converse-stream", {});
  fake_->control("POST", "/__fake/bedrock/titan", {{"path", "/model/m/invoke"}});
  auto cfg = bedrock_config_with_on_request(config("m"), http::make_request_hook([](std::string_view, const Json&) {
    throw std::runtime_error("hook failed");
  }));
  run(BedrockChatModel::create(cfg)->invoke({Message::user("x")}, {}));
  run(BedrockConverseChatModel::create(cfg)->invoke({Message::user("x")}, {}));
  EXPECT_FALSE(drain(*BedrockChatModel::create(cfg), {Message::user("x")}).error);
  EXPECT_FALSE(drain(*BedrockConverseChatModel::create(cfg), {Message::user("x")}).error);
  auto emb = embed_config("m", BedrockEmbedFormat::Titan);
  run(BedrockEmbedder::create(emb)->embed_query("x"));
  const std::string host = fmt::format("127.0.0.1:{}", fake_->port());
  const std::vector<std::string> want = {"DEBUG bedrock invoke model=m host=" + host,
                                         "DEBUG bedrock converse invoke model=m host=" + host,
                                         "DEBUG bedrock stream model=m", "DEBUG bedrock converse stream model=m"};
  EXPECT_EQ(recorder->lines(), want);
  EXPECT_EQ(fake_->requests().size(), 5u);
}

// ---------------------------------------------------------------------------
// InvokeModelWithResponseStream

const char* kStreamPath = "/model/m/invoke-with-response-stream";

std::string invoke_stream_body() {
  return chunk({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 4}}}}}}) +
         chunk({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}) +
         chunk({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "lo"}}}}) +
         chunk({{"type", "content_block_start"},
                {"index", 1},
                {"content_block", {{"type", "tool_use"}, {"id", "tu"}, {"name", "f"}}}}) +
         chunk({{"type", "content_block_delta"},
                {"index", 1},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"k\":true}"}}}}) +
         chunk({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 3}}}}) +
         chunk({{"type", "message_stop"}});
}

TEST_F(BedrockFakeTest, InvokeStreamAcrossSmallChunks) {
  for (std::size_t piece : {std::size_t{7}, std::size_t{100000}}) {
    fake_->reset();
    fake_->route_chunks(kStreamPath, testing::split_every(invoke_stream_body(), piece));
    std::atomic<int> hook_calls{0};
    auto cfg = bedrock_config_with_on_request(
        config("m"), http::make_request_hook([&](std::string_view, const Json&) { ++hook_calls; }));
    const auto d = drain(*BedrockChatModel::create(cfg), {Message::user("hi")});
    ASSERT_FALSE(d.error) << *d.error;
    ASSERT_EQ(d.events.size(), 5u);
    EXPECT_EQ(d.events[0], ChatStreamEvent(ChatStreamEvent::Delta{"Hel"}));
    EXPECT_EQ(d.events[2], ChatStreamEvent(ChatStreamEvent::ToolCallDelta{1, "tu", "f", std::nullopt}));
    EXPECT_EQ(d.events[3], ChatStreamEvent(ChatStreamEvent::ToolCallDelta{1, std::nullopt, std::nullopt, "{\"k\":true}"}));
    const auto* done = d.events[4].as_done();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->response.text(), "Hello");
    EXPECT_EQ(done->response.finish_reason, core::FinishReason::ToolCalls);
    EXPECT_EQ(done->response.usage, (core::TokenUsage{4, 3, 7, 0, 0}));
    EXPECT_EQ(done->response.message.tool_calls.at(0).arguments, (Json{{"k", true}}));
    EXPECT_EQ(hook_calls.load(), 1);
    expect_signatures_ok();
  }
}

TEST_F(BedrockFakeTest, InvokeStreamFailures) {
  const std::string hello =
      chunk({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hi"}}}});
  std::string corrupt = hello;
  corrupt[corrupt.size() - 1] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Json extra;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"body ends inside a frame", {hello, hello.substr(0, 20)}, Json::object(),
       "provider error: event-stream parse: IncompleteFrame(20)"},
      {"exception frame mid-stream",
       {hello, testing::exception_frame("modelStreamErrorException", R"({"message":"boom"})")}, Json::object(),
       R"(provider error: bedrock stream modelStreamErrorException: {"message":"boom"})"},
      {"checksum mismatch", {hello, corrupt}, Json::object(), "provider error: event-stream parse: MessageChecksumMismatch"},
      {"connection cut", {hello, hello, hello}, Json{{"abort_after", static_cast<int>(hello.size()) + 5}},
       "provider error: stream chunk: "},
  };
  auto model = BedrockChatModel::create(config("m"));
  for (const auto& c : cases) {
    fake_->reset();
    fake_->route_chunks(kStreamPath, c.chunks, c.extra);
    const auto d = drain(*model, {Message::user("hi")});
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_TRUE(d.error->starts_with(c.error)) << c.name << ": " << *d.error;
    ASSERT_FALSE(d.events.empty()) << c.name;
    EXPECT_EQ(d.events[0], ChatStreamEvent(ChatStreamEvent::Delta{"Hi"})) << c.name;
    for (const auto& ev : d.events) EXPECT_EQ(ev.as_done(), nullptr) << c.name;
  }
}

TEST_F(BedrockFakeTest, StreamStartFailuresUseTheStreamTemplates) {
  auto invoke_model = BedrockChatModel::create(config("m"));
  auto converse_model = BedrockConverseChatModel::create(config("m"));
  struct Case {
    int status;
    const char* body;
    const char* invoke_error;
    const char* converse_error;
  };
  const Case cases[] = {
      {429, "slow down", "provider error: bedrock stream 429 Too Many Requests: slow down",
       "provider error: bedrock converse stream 429 Too Many Requests: slow down"},
      {403, R"({"message":"denied"})", R"(provider error: bedrock stream 403 Forbidden: {"message":"denied"})",
       R"(provider error: bedrock converse stream 403 Forbidden: {"message":"denied"})"},
  };
  for (const auto& c : cases) {
    fake_->reset();
    fake_->route_text(kStreamPath, c.body, c.status);
    fake_->route_text("/model/m/converse-stream", c.body, c.status);
    EXPECT_EQ(error_of([&] { run(invoke_model->stream({Message::user("x")}, {})); }), c.invoke_error);
    EXPECT_EQ(error_of([&] { run(converse_model->stream({Message::user("x")}, {})); }), c.converse_error);
  }
}

// ---------------------------------------------------------------------------
// ConverseStream

std::string cev(const char* type, const Json& payload) { return testing::event_frame(type, payload.dump()); }

TEST_F(BedrockFakeTest, ConverseStreamEndToEnd) {
  const std::string body =
      cev("messageStart", {{"role", "assistant"}}) +
      cev("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "a"}}}}) +
      cev("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "b"}}}}) +
      cev("contentBlockStart", {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "t"}, {"name", "f"}}}}}}) +
      cev("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"n\""}}}}}}) +
      cev("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", ":1}"}}}}}}) +
      cev("contentBlockStop", {{"contentBlockIndex", 1}}) + cev("messageStop", {{"stopReason", "tool_use"}}) +
      cev("metadata", {{"usage", {{"inputTokens", 2}, {"outputTokens", 3}, {"totalTokens", 5}}}});
  fake_->route_chunks("/model/m/converse-stream", testing::split_every(body, 13));
  const auto d = drain(*BedrockConverseChatModel::create(config("m")), {Message::user("x")});
  ASSERT_FALSE(d.error) << *d.error;
  ASSERT_EQ(d.events.size(), 6u);
  EXPECT_EQ(d.events[2], ChatStreamEvent(ChatStreamEvent::ToolCallDelta{1, "t", "f", std::nullopt}));
  const auto& r = d.events.back().as_done()->response;
  EXPECT_EQ(r.text(), "ab");
  EXPECT_EQ(r.message.tool_calls.at(0).arguments, (Json{{"n", 1}}));
  EXPECT_EQ(r.usage, (core::TokenUsage{2, 3, 5, 0, 0}));
  expect_signatures_ok();

  fake_->reset();
  fake_->route_chunks("/model/m/converse-stream", {});
  const auto empty = drain(*BedrockConverseChatModel::create(config("m")), {Message::user("x")});
  ASSERT_EQ(empty.events.size(), 1u);
  EXPECT_EQ(empty.events[0].as_done()->response, (core::ChatResponse{
                                                     [] {
                                                       Message m;
                                                       m.role = core::Role::Assistant;
                                                       return m;
                                                     }(),
                                                     core::FinishReason::Stop, {}, "m"}));
}

TEST_F(BedrockFakeTest, ConverseStreamExceptionAndTruncation) {
  const std::string a = cev("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "a"}}}});
  struct Case {
    std::vector<std::string> chunks;
    const char* error;
  };
  const Case cases[] = {
      {{a, testing::frame(testing::string_header(":event-type", "throttlingException") +
                              testing::string_header(":message-type", "exception"),
                          R"({"message":"Too many tokens"})")},
       R"(provider error: bedrock converse stream throttlingException: {"message":"Too many tokens"})"},
      {{a, a.substr(0, 30)}, "provider error: event-stream parse: IncompleteFrame(30)"},
  };
  auto model = BedrockConverseChatModel::create(config("m"));
  for (const auto& c : cases) {
    fake_->reset();
    fake_->route_chunks("/model/m/converse-stream", c.chunks);
    const auto d = drain(*model, {Message::user("x")});
    ASSERT_TRUE(d.error);
    EXPECT_EQ(*d.error, c.error);
    ASSERT_EQ(d.events.size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Embeddings

TEST_F(BedrockFakeTest, TitanDocumentsKeepOrderAndBoundOutstandingRequests) {
  const std::string path = "/model/amazon.titan-embed-text-v2%3A0/invoke";
  // The first answer is slow; the second overtakes it.
  fake_->control("POST", "/__fake/bedrock/titan", {{"path", path}, {"delays", {{"t1", 0.4}}}, {"dims", 2}});
  auto cfg = embed_config("amazon.titan-embed-text-v2:0", BedrockEmbedFormat::Titan);
  cfg.max_concurrency = 2;
  auto emb = BedrockEmbedder::create(cfg);
  EXPECT_EQ(emb->name(), "amazon.titan-embed-text-v2:0");
  EXPECT_EQ(emb->dimensions(), 3u);  // configured, whatever the replies hold
  const auto out = run(emb->embed_documents({"t1", "t22", "t333", "t4444", "t55555"}));
  ASSERT_EQ(out.size(), 5u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float len = static_cast<float>(i + 2);
    EXPECT_EQ(out[i], (core::Vector{len, len + 0.1f})) << i;
  }
  // No third request before the first text's answer was in.
  std::vector<std::string> events;
  for (const auto& e : fake_->events()) events.push_back(e.get<std::string>());
  const auto pos = [&](const std::string& prefix, const std::string& label) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].starts_with(prefix) && events[i].ends_with(" " + label)) return i;
    }
    return events.size();
  };
  EXPECT_LT(pos("end", "t22"), pos("end", "t1"));
  EXPECT_LT(pos("end", "t1"), pos("start", "t333"));
  EXPECT_EQ(fake_->requests().size(), 5u);
  expect_signatures_ok();
  // The first two requests start together, so either may arrive first.
  bool found = false;
  for (const auto& r : fake_->requests()) {
    const Json body = Json::parse(r["body"].get<std::string>());
    if (body.value("inputText", "") == "t1") {
      EXPECT_EQ(body, (Json{{"dimensions", 3}, {"inputText", "t1"}, {"normalize", true}}));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(BedrockFakeTest, TitanDocumentsReportTheFirstFailureAfterAllRequests) {
  const std::string path = "/model/titan/invoke";
  fake_->control("POST", "/__fake/bedrock/titan", {{"path", path}, {"fail", {{"b", 400}, {"d", 500}}}});
  auto cfg = embed_config("titan", BedrockEmbedFormat::Titan);
  cfg.max_concurrency = 0;  // counts as 1
  const std::string err = error_of([&] { run(BedrockEmbedder::create(cfg)->embed_documents({"a", "b", "c", "d", "e"})); });
  EXPECT_EQ(err, R"(provider error: bedrock embed 400 Bad Request: {"message": "failed b"})");
  EXPECT_EQ(fake_->requests().size(), 5u);
}

TEST_F(BedrockFakeTest, CohereAndEmptyInputs) {
  const std::string path = "/model/cohere.embed-english-v3/invoke";
  auto emb = BedrockEmbedder::create(embed_config("cohere.embed-english-v3", BedrockEmbedFormat::Cohere));
  fake_->route_json(path, {{"embeddings", {{"float", {{0.5, 1}, {2, 3}}}}}});
  EXPECT_EQ(run(emb->embed_documents({"x", "y"})), (std::vector<core::Vector>{{0.5f, 1.0f}, {2.0f, 3.0f}}));
  EXPECT_EQ(Json::parse(fake_->requests().at(0)["body"].get<std::string>()),
            (Json{{"embedding_types", {"float"}}, {"input_type", "search_document"}, {"texts", {"x", "y"}}}));

  fake_->reset();
  fake_->route_json(path, {{"embeddings", {{7, 8}}}});
  EXPECT_EQ(run(emb->embed_query("q")), (core::Vector{7.0f, 8.0f}));
  EXPECT_EQ(Json::parse(fake_->requests().at(0)["body"].get<std::string>())["input_type"], "search_query");

  fake_->reset();
  fake_->route_json(path, {{"embeddings", {{7, 8}, {9, 10}}}});
  EXPECT_EQ(error_of([&] { run(emb->embed_query("q")); }), "provider error: cohere bedrock embed: 2 rows for 1 texts");

  fake_->reset();
  fake_->route_text(path, R"({"message":"no access"})", 403);
  EXPECT_EQ(error_of([&] { run(emb->embed_documents({"x"})); }),
            R"(provider error: bedrock embed 403 Forbidden: {"message":"no access"})");

  fake_->reset();
  auto titan = BedrockEmbedder::create(embed_config("amazon.titan-embed-text-v2:0", BedrockEmbedFormat::Titan));
  EXPECT_TRUE(run(emb->embed_documents({})).empty());
  EXPECT_TRUE(run(titan->embed_documents({})).empty());
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace qv::providers::bedrock
