// Request bodies, reply parsing and stream states, without the network.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"
#include "event_stream_frames.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers-bedrock/config.hpp"
#include "providers-bedrock/converse.hpp"
#include "providers-bedrock/embeddings.hpp"
#include "providers-bedrock/invoke_model.hpp"

namespace qv::providers::bedrock {
namespace {

using core::ChatOptions;
using core::ChatStreamEvent;
using core::ContentPart;
using core::FinishReason;
using core::ImageSource;
using core::Message;
using core::Role;
using core::ToolCall;

std::string dump(const Json& v) { return json::dump_compact(v); }
Json parse(std::string_view s) { return json::parse(s); }

Message msg(Role role, std::vector<ContentPart> parts) {
  Message m;
  m.role = role;
  m.content = std::move(parts);
  return m;
}

Message tool_message(std::optional<std::string> id, std::string text) {
  Message m = Message::of(Role::Tool, std::move(text));
  m.tool_call_id = std::move(id);
  return m;
}

Message assistant_calls(std::string text, std::vector<ToolCall> calls, bool cache = false) {
  Message m = Message::assistant(std::move(text));
  if (m.content.front().as_text()->text.empty()) m.content.clear();
  m.tool_calls = std::move(calls);
  m.cache = cache;
  return m;
}

const ContentPart kPng = ContentPart::image(ImageSource::base64("image/png", "iVBORw0K"));
const ContentPart kUrlImage = ContentPart::image(ImageSource::url("https://example.com/a.png"));

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// ---------------------------------------------------------------------------

TEST(BedrockEndpoint, BaseUrlAndHost) {
  struct Case {
    std::optional<std::string> override_url;
    const char* base;
    const char* host;
  };
  const Case cases[] = {
      {std::nullopt, "https://bedrock-runtime.eu-west-1.amazonaws.com", "bedrock-runtime.eu-west-1.amazonaws.com"},
      {"http://localhost:8080/", "http://localhost:8080", "localhost:8080"},
      {"https://proxy.example///", "https://proxy.example", "proxy.example"},
      {"https://proxy.example:9443/bedrock/v1/", "https://proxy.example:9443/bedrock/v1", "proxy.example:9443"},
      {"proxy.example/x", "", ""},  // no URL: refused before any send
      {"https://user:secret@proxy.example:8443/p", "https://proxy.example:8443/p", "proxy.example:8443"},
      {"HTTP://LocalHost:8080", "http://localhost:8080", "localhost:8080"},
      {"http://[::1]:9/x", "http://[::1]:9/x", "[::1]:9"},
      {"http://127.0.0.1@attacker.example/", "http://attacker.example", "attacker.example"},
  };
  for (const auto& c : cases) {
    const auto e = bedrock_endpoint("eu-west-1", c.override_url);
    EXPECT_EQ(e.base_url, c.base);
    EXPECT_EQ(e.host, c.host);
  }
}

TEST(BedrockEndpoint, RegionCannotNameAnotherHost) {
  for (const char* region : {"evil.example/#", "us-east-1.evil", "", "a b", "eu-west-1@x"}) {
    try {
      bedrock_endpoint(region, std::nullopt);
      ADD_FAILURE() << region;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.display(), "invalid input: region must hold only letters, digits and hyphens");
    }
  }
  // With an explicit endpoint the region only scopes the signature.
  EXPECT_EQ(bedrock_endpoint("any.thing", std::string("http://127.0.0.1:1")).host, "127.0.0.1:1");
}

TEST(BedrockEndpoint, ModelIdEncoding) {
  struct Case {
    const char* id;
    const char* encoded;
  };
  const Case cases[] = {
      {"meta.llama3-70b-instruct-v1:0", "meta.llama3-70b-instruct-v1%3A0"},
      {"arn:aws:bedrock:us-east-1:123:inference-profile/us.anthropic.claude",
       "arn%3Aaws%3Abedrock%3Aus-east-1%3A123%3Ainference-profile%2Fus.anthropic.claude"},
      {"a b\xc3\xa9~_", "a%20b%C3%A9~_"},
      {"x?y#z%", "x%3Fy%23z%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_model_id(c.id), c.encoded);
}

// ---------------------------------------------------------------------------
// InvokeModel bodies

TEST(InvokeModelBody, Cases) {
  ChatOptions none;
  ChatOptions full;
  full.temperature = 0.7f;
  full.top_p = std::numeric_limits<float>::quiet_NaN();
  full.max_tokens = 12;
  full.stop = std::vector<std::string>{};
  full.seed = 9;
  full.response_format = Json{{"type", "json_object"}};
  full.tools = {{"get", "Get it", Json{{"type", "object"}}}};
  ChatOptions inf;
  inf.temperature = std::numeric_limits<float>::infinity();
  inf.stop = std::vector<std::string>{"END", "STOP"};

  Message cached_system = Message::system("rules");
  cached_system.cache = true;
  Message cached_user = Message::user("hi");
  cached_user.cache = true;

  struct Case {
    const char* name;
    std::vector<Message> messages;
    const ChatOptions* options;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"only system messages",
       {Message::system("a"), Message::system(""), cached_system},
       &none,
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[],)"
       R"("system":[{"text":"a","type":"text"},{"cache_control":{"type":"ephemeral"},"text":"rules","type":"text"}]})"},
      {"all system texts empty gives no system key",
       {Message::system(""), Message::user("")},
       &none,
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[{"content":[{"text":"","type":"text"}],"role":"user"}]})"},
      {"options",
       {Message::user("q")},
       &full,
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":12,"messages":[{"content":[{"text":"q","type":"text"}],"role":"user"}],)"
       R"("stop_sequences":[],"temperature":0.699999988079071,)"
       R"("tools":[{"description":"Get it","input_schema":{"type":"object"},"name":"get"}],"top_p":null})"},
      {"infinite temperature and stop list",
       {},
       &inf,
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[],"stop_sequences":["END","STOP"],"temperature":null})"},
      {"cached user message",
       {cached_user},
       &none,
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":4096,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"}],"role":"user"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(build_invoke_model_body(4096, c.messages, *c.options)), c.want) << c.name;
}

TEST(InvokeModelBody, MessageConversion) {
  Message user_calls = Message::user("see");
  user_calls.tool_calls = {{"x", "y", Json::object()}};
  user_calls.name = "bob";
  struct Case {
    const char* name;
    Message message;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"text and image keep part order",
       msg(Role::User, {ContentPart::text("look"), kPng, kUrlImage}),
       R"({"content":[{"text":"look","type":"text"},)"
       R"({"source":{"data":"iVBORw0K","media_type":"image/png","type":"base64"},"type":"image"},)"
       R"({"source":{"type":"url","url":"https://example.com/a.png"},"type":"image"}],"role":"user"})"},
      {"two text parts joined",
       msg(Role::User, {ContentPart::text("a"), ContentPart::text("b")}),
       R"({"content":[{"text":"ab","type":"text"}],"role":"user"})"},
      {"no parts gives one empty text block", msg(Role::Assistant, {}),
       R"({"content":[{"text":"","type":"text"}],"role":"assistant"})"},
      {"tool message without id", tool_message(std::nullopt, "42"),
       R"({"content":[{"content":"42","tool_use_id":"","type":"tool_result"}],"role":"user"})"},
      {"assistant tool calls, empty text, cached: marker on last tool use",
       assistant_calls("", {{"c1", "f", Json{{"a", 1}}}, {"c2", "g", nullptr}}, true),
       R"({"content":[{"id":"c1","input":{"a":1},"name":"f","type":"tool_use"},)"
       R"({"cache_control":{"type":"ephemeral"},"id":"c2","input":null,"name":"g","type":"tool_use"}],"role":"assistant"})"},
      {"assistant tool calls with text drop images",
       [] {
         Message m = assistant_calls("", {{"c1", "f", Json::object()}});
         m.content = {ContentPart::text("thinking"), kPng};
         return m;
       }(),
       R"({"content":[{"text":"thinking","type":"text"},{"id":"c1","input":{},"name":"f","type":"tool_use"}],"role":"assistant"})"},
      {"tool calls of a user message and names are not written", user_calls,
       R"({"content":[{"text":"see","type":"text"}],"role":"user"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(to_anthropic_message(c.message)), c.want) << c.name;

  Json blocks = Json::array();
  add_cache_control(blocks);
  EXPECT_EQ(dump(blocks), "[]");
  blocks = parse(R"([{"a":1},"text"])");
  add_cache_control(blocks);
  EXPECT_EQ(dump(blocks), R"([{"a":1},"text"])");
}

TEST(InvokeModelReply, Parsing) {
  struct Case {
    const char* name;
    const char* reply;
    const char* text;
    std::vector<ToolCall> calls;
    FinishReason finish;
    core::TokenUsage usage;
  };
  const std::vector<Case> cases = {
      {"empty content", R"({"content":[]})", "", {}, FinishReason::Stop, {}},
      {"texts around a tool use",
       R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"f","input":{"x":1}},)"
       R"({"type":"text","text":"b"},{"type":"text","text":5},7,{"text":"no type"},{"type":"thinking","thinking":"z"}],)"
       R"("stop_reason":"tool_use"})",
       "ab",
       {{"t", "f", Json{{"x", 1}}}},
       FinishReason::ToolCalls,
       {}},
      {"tool use without input or id",
       R"({"content":[{"type":"tool_use","name":"f"}],"stop_reason":null})",
       "",
       {{"", "f", nullptr}},
       FinishReason::Stop,
       {}},
      {"stop sequence", R"({"content":[],"stop_reason":"stop_sequence"})", "", {}, FinishReason::Stop, {}},
      {"max tokens", R"({"content":[],"stop_reason":"max_tokens"})", "", {}, FinishReason::Length, {}},
      {"unknown stop reason", R"({"content":[],"stop_reason":"refusal"})", "", {}, FinishReason::Other, {}},
      {"partial usage", R"({"content":[],"usage":{"input_tokens":5}})", "", {}, FinishReason::Stop, {5, 0, 5, 0, 0}},
      {"full usage",
       R"({"content":[],"usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":1,"cache_read_input_tokens":2}})",
       "",
       {},
       FinishReason::Stop,
       {3, 4, 7, 1, 2}},
      {"bad counts read as zero, big ones wrap",
       R"({"content":[],"usage":{"input_tokens":-1,"output_tokens":2.0,"cache_read_input_tokens":4294967297}})",
       "",
       {},
       FinishReason::Stop,
       {0, 0, 0, 0, 1}},
      {"total wraps", R"({"content":[],"usage":{"input_tokens":4294967295,"output_tokens":2}})", "", {},
       FinishReason::Stop, {4294967295u, 2, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto r = parse_invoke_model_reply(parse(c.reply), "model-x");
    EXPECT_EQ(r.text(), c.text) << c.name;
    EXPECT_EQ(r.message.content.size(), std::string(c.text).empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(r.message.role, Role::Assistant);
    EXPECT_EQ(r.message.tool_calls, c.calls) << c.name;
    EXPECT_EQ(r.finish_reason, c.finish) << c.name;
    EXPECT_EQ(r.usage, c.usage) << c.name;
    EXPECT_EQ(r.model, "model-x");
  }
  for (const char* bad : {"[]", "{}", R"({"content":{}})", "null", R"("content")"}) {
    EXPECT_EQ(error_text([&] { parse_invoke_model_reply(parse(bad), "m"); }),
              "provider error: bedrock: missing content blocks")
        << bad;
  }
}

// ---------------------------------------------------------------------------
// InvokeModel stream state

std::string chunk(const Json& event) {
  return testing::event_frame("chunk", dump(Json{{"bytes", crypto::base64_encode(dump(event))}}));
}

struct Collected {
  std::vector<ChatStreamEvent> events;
  std::optional<std::string> error;
};

template <class State>
Collected feed_frames(State& state, const std::vector<std::string>& frames) {
  Collected c;
  for (const auto& f : frames) {
    const auto r = decode_event_stream_frame(f);
    const auto& frame = std::get<DecodedFrame>(r).frame;
    try {
      state.on_frame(frame, c.events);
    } catch (const Error& e) {
      c.error = e.what();
      break;
    }
  }
  return c;
}

ChatStreamEvent delta(std::string t) { return ChatStreamEvent::Delta{std::move(t)}; }
ChatStreamEvent tool_delta(std::uint32_t i, std::optional<std::string> id, std::optional<std::string> name,
                           std::optional<std::string> args) {
  return ChatStreamEvent::ToolCallDelta{i, std::move(id), std::move(name), std::move(args)};
}

TEST(InvokeModelStream, TextAndToolCalls) {
  InvokeModelStreamState s("m");
  const auto c = feed_frames(
      s, {chunk({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 11}}}}}}),
          chunk({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
          chunk({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}),
          chunk({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", ""}}}}),
          testing::event_frame("ping", "not json at all"),
          chunk({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "lo"}}}}),
          chunk({{"type", "content_block_start"},
                 {"index", 1},
                 {"content_block", {{"type", "tool_use"}, {"id", "tu1"}, {"name", "calc"}, {"input", {{"z", 1}}}}}}),
          chunk({{"type", "content_block_delta"},
                 {"index", 1},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"a\":"}}}}),
          chunk({{"type", "content_block_delta"},
                 {"index", 7},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", "lost"}}}}),
          chunk({{"type", "content_block_delta"},
                 {"index", 1},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", " 2}"}}}}),
          chunk({{"type", "content_block_start"}, {"index", 2}, {"content_block", {{"type", "tool_use"}, {"id", "tu2"}}}}),
          chunk({{"type", "content_block_start"}, {"index", 3}, {"content_block", {{"type", "tool_use"}, {"name", "h"}}}}),
          chunk({{"type", "content_block_delta"},
                 {"index", 3},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", "{broken"}}}}),
          chunk({{"type", "message_delta"}, {"delta", {{"stop_reason", "stop_sequence"}}}, {"usage", {{"output_tokens", 5}}}}),
          chunk({{"type", "message_stop"}})});
  ASSERT_FALSE(c.error) << *c.error;
  const std::vector<ChatStreamEvent> want = {delta("Hel"),
                                             delta("lo"),
                                             tool_delta(1, "tu1", "calc", std::nullopt),
                                             tool_delta(1, std::nullopt, std::nullopt, "{\"a\":"),
                                             tool_delta(1, std::nullopt, std::nullopt, " 2}"),
                                             tool_delta(2, "tu2", "", std::nullopt),
                                             tool_delta(3, "", "h", std::nullopt),
                                             tool_delta(3, std::nullopt, std::nullopt, "{broken")};
  EXPECT_EQ(c.events, want);
  const auto r = s.finish();
  EXPECT_EQ(r.text(), "Hello");
  const std::vector<ToolCall> calls = {{"tu1", "calc", Json{{"a", 2}}}, {"tu2", "", nullptr}, {"", "h", "{broken"}};
  EXPECT_EQ(r.message.tool_calls, calls);
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);  // stop_sequence is a normal stop
  EXPECT_EQ(r.usage, (core::TokenUsage{11, 5, 16, 0, 0}));
  EXPECT_EQ(r.model, "m");
}

TEST(InvokeModelStream, StopReasonsAndMissingUsage) {
  struct Case {
    const char* reason;
    FinishReason want;
  };
  for (const Case& c : {Case{"end_turn", FinishReason::Stop}, Case{"max_tokens", FinishReason::Length},
                        Case{"tool_use", FinishReason::ToolCalls}, Case{"refusal", FinishReason::Other}}) {
    InvokeModelStreamState s("m");
    feed_frames(s, {chunk({{"type", "message_delta"}, {"delta", {{"stop_reason", c.reason}}}})});
    EXPECT_EQ(s.finish().finish_reason, c.want) << c.reason;
  }
  InvokeModelStreamState s("m");
  feed_frames(s, {chunk({{"type", "message_delta"}, {"delta", {{"stop_reason", nullptr}}}})});
  const auto r = s.finish();
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);
  EXPECT_EQ(r.usage, core::TokenUsage{});
  EXPECT_TRUE(r.message.content.empty());
}

TEST(InvokeModelStream, FramesThatEndTheStream) {
  struct Case {
    const char* name;
    std::string frame;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"outer json", testing::event_frame("chunk", "{oops"), "provider error: chunk outer json: "},
      {"bytes not a string", testing::event_frame("chunk", R"({"bytes":5})"), "provider error: chunk missing bytes"},
      {"bytes absent", testing::event_frame("chunk", R"({"other":"x"})"), "provider error: chunk missing bytes"},
      {"bad base64", testing::event_frame("chunk", R"({"bytes":"e30"})"), "provider error: chunk base64: "},
      {"inner json", testing::event_frame("chunk", dump(Json{{"bytes", crypto::base64_encode("{nope")}})),
       "provider error: inner json: "},
      {"exception frame", testing::exception_frame("throttlingException", R"({"message":"slow down"})"),
       R"(provider error: bedrock stream throttlingException: {"message":"slow down"})"},
      {"error frame",
       testing::frame(testing::string_header(":message-type", "error") + testing::string_header(":error-code", "E1") +
                          testing::string_header(":error-message", "broken"),
                      ""),
       "provider error: bedrock stream E1: broken"},
  };
  for (const auto& c : cases) {
    InvokeModelStreamState s("m");
    const auto got = feed_frames(s, {c.frame});
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_TRUE(got.error->starts_with(c.error)) << c.name << ": " << *got.error;
    EXPECT_TRUE(got.events.empty());
  }
}

// ---------------------------------------------------------------------------
// Converse bodies and replies

TEST(ConverseBody, Cases) {
  ChatOptions none;
  ChatOptions full;
  full.temperature = 0.7f;
  full.top_p = std::numeric_limits<float>::quiet_NaN();
  full.stop = std::vector<std::string>{};
  full.max_tokens = 9;
  full.seed = 1;
  full.tool_choice = Json("auto");
  full.tools = {{"f", "does f", Json{{"type", "object"}}}};
  Message cached = Message::user("u");
  cached.cache = true;
  cached.name = "n";

  struct Case {
    const char* name;
    std::vector<Message> messages;
    const ChatOptions* options;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"system only", {Message::system("s1"), Message::system("")}, &none,
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[],"system":[{"text":"s1"}]})"},
      {"empty system texts give an empty array", {Message::system("")}, &none,
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[],"system":[]})"},
      {"options", {cached}, &full,
       R"({"inferenceConfig":{"maxTokens":9,"stopSequences":[],"temperature":0.699999988079071,"topP":null},)"
       R"("messages":[{"content":[{"text":"u"}],"role":"user"}],)"
       R"("toolConfig":{"tools":[{"toolSpec":{"description":"does f","inputSchema":{"json":{"type":"object"}},"name":"f"}}]}})"},
      {"tool messages and calls",
       {tool_message(std::nullopt, ""), tool_message("c9", "r"), assistant_calls("", {{"c1", "f", Json{{"a", 1}}}}),
        assistant_calls("pre", {{"c2", "g", nullptr}}), Message::user("")},
       &none,
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[)"
       R"({"content":[{"toolResult":{"content":[{"text":""}],"toolUseId":""}}],"role":"user"},)"
       R"({"content":[{"toolResult":{"content":[{"text":"r"}],"toolUseId":"c9"}}],"role":"user"},)"
       R"({"content":[{"toolUse":{"input":{"a":1},"name":"f","toolUseId":"c1"}}],"role":"assistant"},)"
       R"({"content":[{"text":"pre"},{"toolUse":{"input":null,"name":"g","toolUseId":"c2"}}],"role":"assistant"},)"
       R"({"content":[],"role":"user"}]})"},
      {"base64 images are sent in part order",
       {msg(Role::User, {ContentPart::text("a"), kPng, ContentPart::text(""),
                         ContentPart::image(ImageSource::base64("IMAGE/JPEG", "/9j/"))})},
       &none,
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"text":"a"},)"
       R"({"image":{"format":"png","source":{"bytes":"iVBORw0K"}}},{"image":{"format":"jpeg","source":{"bytes":"/9j/"}}}],"role":"user"}]})"},
      {"a tool result carries its images after the text",
       {[] {
         Message m = tool_message("c1", "chart");
         m.content.push_back(ContentPart::image(ImageSource::base64("image/webp", "UklG")));
         return m;
       }()},
       &none,
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"toolResult":{"content":[{"text":"chart"},)"
       R"({"image":{"format":"webp","source":{"bytes":"UklG"}}}],"toolUseId":"c1"}}],"role":"user"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(build_converse_body(4096, c.messages, *c.options)), c.want) << c.name;
}

TEST(ConverseBody, ImagesConverseCannotCarryFail) {
  struct Case {
    ContentPart part;
    const char* error;
  };
  const Case cases[] = {
      {kUrlImage, "invalid input: Converse cannot fetch image URLs; pass the image as base64 data"},
      {ContentPart::image(ImageSource::base64("image/tiff", "AAAA")),
       "invalid input: Converse takes png, jpeg, gif or webp images, not media type `image/tiff`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { build_converse_body(1, {msg(Role::User, {ContentPart::text("x"), c.part})}, {}); }),
              c.error);
  }
}

TEST(ConverseReply, Parsing) {
  struct Case {
    const char* name;
    const char* reply;
    const char* text;
    std::vector<ToolCall> calls;
    FinishReason finish;
    core::TokenUsage usage;
  };
  const std::vector<Case> cases = {
      {"texts joined, tool use",
       R"({"output":{"message":{"role":"assistant","content":[{"text":"a"},{"toolUse":{"toolUseId":"t1","name":"f","input":{"q":1}}},)"
       R"({"text":"b"},{"toolUse":"odd"},{"toolUse":{"name":5}},{"image":{}},3]}},"stopReason":"tool_use",)"
       R"("usage":{"inputTokens":3,"outputTokens":4,"totalTokens":9}})",
       "ab",
       {{"t1", "f", Json{{"q", 1}}}, {"", "", nullptr}, {"", "", nullptr}},
       FinishReason::ToolCalls,
       {3, 4, 9, 0, 0}},
      {"message not an object", R"({"output":{"message":"x"}})", "", {}, FinishReason::Stop, {}},
      {"no content array", R"({"output":{"message":{"content":{}}},"stopReason":7})", "", {}, FinishReason::Stop, {}},
      {"bad counts", R"({"output":{"message":{}},"usage":{"inputTokens":3.0,"outputTokens":-1,"totalTokens":"5"}})",
       "", {}, FinishReason::Stop, {}},
  };
  for (const auto& c : cases) {
    const auto r = parse_converse_reply(parse(c.reply), "conf-id");
    EXPECT_EQ(r.text(), c.text) << c.name;
    EXPECT_EQ(r.message.tool_calls, c.calls) << c.name;
    EXPECT_EQ(r.finish_reason, c.finish) << c.name;
    EXPECT_EQ(r.usage, c.usage) << c.name;
    EXPECT_EQ(r.model, "conf-id");
  }
  struct Stop {
    const char* reason;
    FinishReason want;
  };
  for (const Stop& s : {Stop{"end_turn", FinishReason::Stop}, Stop{"stop_sequence", FinishReason::Stop},
                        Stop{"max_tokens", FinishReason::Length}, Stop{"tool_use", FinishReason::ToolCalls},
                        Stop{"content_filtered", FinishReason::ContentFilter},
                        Stop{"guardrail_intervened", FinishReason::Other}}) {
    EXPECT_EQ(converse_stop_reason(s.reason), s.want) << s.reason;
  }
  struct Bad {
    const char* reply;
    const char* error;
  };
  for (const Bad& b : {Bad{"[]", "provider error: converse: missing output"},
                       Bad{"{}", "provider error: converse: missing output"},
                       Bad{R"({"output":null})", "provider error: converse: missing output.message"},
                       Bad{R"({"output":{}})", "provider error: converse: missing output.message"}}) {
    EXPECT_EQ(error_text([&] { parse_converse_reply(parse(b.reply), "m"); }), b.error) << b.reply;
  }
}

// ---------------------------------------------------------------------------
// Converse stream state

std::string cev(const char* type, const Json& payload) { return testing::event_frame(type, dump(payload)); }

TEST(ConverseStream, TextToolsAndUsage) {
  ConverseStreamState s("m");
  const auto c = feed_frames(
      s, {cev("messageStart", {{"role", "assistant"}}),
          cev("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hi "}}}}),
          cev("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "there"}}}}),
          cev("contentBlockStop", {{"contentBlockIndex", 0}}),
          // Arrives first but has the higher index.
          cev("contentBlockStart", {{"contentBlockIndex", 3}, {"start", {{"toolUse", {{"toolUseId", "late"}, {"name", "z"}}}}}}),
          cev("contentBlockStart", {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "t1"}, {"name", "calc"}}}}}}),
          cev("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"x\":"}}}}}}),
          cev("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "1}"}}}}}}),
          cev("contentBlockDelta", {{"contentBlockIndex", 5}, {"delta", {{"toolUse", {{"input", "dropped"}}}}}}),
          cev("contentBlockStop", {{"contentBlockIndex", 1}}),
          // A tool without arguments.
          cev("contentBlockStart", {{"contentBlockIndex", 2}, {"start", {{"toolUse", {{"toolUseId", "t2"}, {"name", "now"}}}}}}),
          cev("contentBlockStop", {{"contentBlockIndex", 2}}),
          cev("messageStop", {{"stopReason", "tool_use"}}),
          cev("metadata", {{"usage", {{"inputTokens", 1}, {"outputTokens", 2}, {"totalTokens", 3}}}}),
          cev("metadata", {{"usage", {{"inputTokens", 10}, {"outputTokens", 20}}}, {"metrics", {{"latencyMs", 5}}}}),
          cev("unknownEvent", {{"x", 1}}), testing::event_frame("arrayPayload", "[1,2]")});
  ASSERT_FALSE(c.error) << *c.error;
  const std::vector<ChatStreamEvent> want = {delta("Hi "),
                                             delta("there"),
                                             tool_delta(3, "late", "z", std::nullopt),
                                             tool_delta(1, "t1", "calc", std::nullopt),
                                             tool_delta(1, std::nullopt, std::nullopt, "{\"x\":"),
                                             tool_delta(1, std::nullopt, std::nullopt, "1}"),
                                             tool_delta(2, "t2", "now", std::nullopt)};
  EXPECT_EQ(c.events, want);
  const auto r = s.finish();
  EXPECT_EQ(r.text(), "Hi there");
  // Ordered by block index; a block that never stopped keeps null arguments.
  const std::vector<ToolCall> calls = {{"t1", "calc", Json{{"x", 1}}}, {"t2", "now", Json::object()}, {"late", "z", nullptr}};
  EXPECT_EQ(r.message.tool_calls, calls);
  EXPECT_EQ(r.finish_reason, FinishReason::ToolCalls);
  EXPECT_EQ(r.usage, (core::TokenUsage{10, 20, 0, 0, 0}));  // the last metadata wins, total absent is 0
}

TEST(ConverseStream, RestartedBlockAndUnparsableInput) {
  ConverseStreamState s("m");
  feed_frames(s, {cev("contentBlockStart", {{"contentBlockIndex", 0}, {"start", {{"toolUse", {{"toolUseId", "a"}, {"name", "f"}}}}}}),
                  cev("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"toolUse", {{"input", "{\"old\":1}"}}}}}}),
                  cev("contentBlockStart", {{"contentBlockIndex", 0}, {"start", {{"toolUse", {{"toolUseId", "b"}, {"name", "g"}}}}}}),
                  cev("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"toolUse", {{"input", "{not json"}}}}}}),
                  cev("contentBlockStop", {{"contentBlockIndex", 0}}),
                  cev("messageStop", {{"stopReason", "max_tokens"}})});
  const auto r = s.finish();
  const std::vector<ToolCall> calls = {{"b", "g", Json("{not json")}};
  EXPECT_EQ(r.message.tool_calls, calls);
  EXPECT_EQ(r.finish_reason, FinishReason::Length);
}

TEST(ConverseStream, FramesThatEndTheStream) {
  struct Case {
    const char* name;
    std::string frame;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"exception frame",
       testing::frame(testing::string_header(":event-type", "throttlingException") +
                          testing::string_header(":message-type", "exception"),
                      "{\"message\":\"slow\xff\"}"),
       "provider error: bedrock converse stream throttlingException: {\"message\":\"slow\xef\xbf\xbd\"}"},
      {"exception frame without event type", testing::exception_frame("validationException", "{}"),
       "provider error: bedrock converse stream : {}"},
      {"payload not json, unknown event", testing::event_frame("somethingNew", "<html>"),
       "provider error: converse event json (somethingNew): "},
      {"payload not json, known event", testing::event_frame("contentBlockDelta", ""),
       "provider error: converse event json (contentBlockDelta): "},
  };
  for (const auto& c : cases) {
    ConverseStreamState s("m");
    const auto got = feed_frames(s, {c.frame});
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_TRUE(got.error->starts_with(c.error)) << c.name << ": " << *got.error;
  }
}

// ---------------------------------------------------------------------------
// Embeddings wire forms

TEST(BedrockEmbedWire, CohereModelIds) {
  struct Case {
    const char* id;
    bool cohere;
  };
  for (const Case& c : {Case{"cohere.embed-english-v3", true}, Case{"COHERE.Embed-multilingual-v3", true},
                        Case{"cohere.", true}, Case{"cohere", false}, Case{"amazon.titan-embed-text-v2:0", false},
                        Case{"us.cohere.embed-v4", false}, Case{"", false}}) {
    EXPECT_EQ(is_cohere_model_id(c.id), c.cohere) << c.id;
  }
}

TEST(BedrockEmbedWire, Bodies) {
  EXPECT_EQ(dump(build_titan_body("hi", 256, true)), R"({"dimensions":256,"inputText":"hi","normalize":true})");
  EXPECT_EQ(dump(build_cohere_body({"a", "b"}, "search_query")),
            R"({"embedding_types":["float"],"input_type":"search_query","texts":["a","b"]})");
}

TEST(BedrockEmbedWire, TitanReplies) {
  EXPECT_EQ(parse_titan_reply(parse(R"({"embedding":[0.5,1,-2e-3],"inputTextTokenCount":2})")),
            (core::Vector{0.5f, 1.0f, -0.002f}));
  EXPECT_TRUE(parse_titan_reply(parse(R"({"embedding":[]})")).empty());
  for (const char* bad : {"{}", "[]", R"({"embedding":{}})", R"({"embedding":"x"})"}) {
    EXPECT_EQ(error_text([&] { parse_titan_reply(parse(bad)); }), "provider error: titan embed: missing `embedding`");
  }
  // A vector silently one element short would be a wrong vector.
  EXPECT_EQ(error_text([&] { parse_titan_reply(parse(R"({"embedding":[1,null,2]})")); }),
            "provider error: titan embed: `embedding` holds a non-number");
}

TEST(BedrockEmbedWire, CohereReplies) {
  const auto a = parse_cohere_reply(parse(R"({"embeddings":{"float":[[0.5,1]]},"id":"x"})"), 1);
  const auto b = parse_cohere_reply(parse(R"({"embeddings":[[0.5,1]]})"), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (std::vector<core::Vector>{{0.5f, 1.0f}}));
  struct Case {
    const char* reply;
    std::size_t texts;
    const char* error;
  };
  const Case cases[] = {
      {R"({"embeddings":{"int8":[[1,2]]}})", 1, "provider error: cohere bedrock embed: missing `embeddings`"},
      {R"({"embeddings":"x"})", 1, "provider error: cohere bedrock embed: missing `embeddings`"},
      {"[]", 1, "provider error: cohere bedrock embed: missing `embeddings`"},
      {R"({"embeddings":[[1],5]})", 2, "provider error: cohere bedrock embed: row not array"},
      {R"({"embeddings":[[1],[2]]})", 3, "provider error: cohere bedrock embed: 2 rows for 3 texts"},
      {R"({"embeddings":{"float":[]}})", 1, "provider error: cohere bedrock embed: 0 rows for 1 texts"},
      {R"({"embeddings":[[1,"2"]]})", 1, "provider error: cohere bedrock embed: row holds a non-number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { parse_cohere_reply(parse(c.reply), c.texts); }), c.error) << c.reply;
  }
}

}  // namespace
}  // namespace qv::providers::bedrock
