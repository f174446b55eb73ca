#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "providers-openai/chat.hpp"
#include "providers-openai/embeddings.hpp"
#include "providers-openai/responses.hpp"
#include "json/doc.hpp"
#include "json/error.hpp"
#include "support.hpp"

namespace {

using namespace qv::core;
using namespace qv::providers::openai;
using namespace qv::providers::testing;
using Json = nlohmann::json;

Message assistant_calls(std::vector<ToolCall> calls, std::string text = "") {
  Message m;
  m.role = Role::Assistant;
  if (!text.empty()) m.content.push_back(ContentPart::text(std::move(text)));
  m.tool_calls = std::move(calls);
  return m;
}

ChatOptions all_options() {
  ChatOptions o;
  o.temperature = 0.7f;
  o.top_p = std::numeric_limits<float>::quiet_NaN();
  o.max_tokens = 50;
  o.stop = std::vector<std::string>{};
  o.seed = 18446744073709551615ull;
  o.tools.push_back({"get_weather", "", Json{{"type", "object"}, {"properties", Json::object()}}});
  o.response_format = Json{{"type", "json_object"}};
  o.tool_choice = Json{{"type", "function"}, {"function", {{"name", "get_weather"}}}};
  return o;
}

// ---------------------------------------------------------------------------
// Request body

struct BodyCase {
  const char* name;
  std::vector<Message> messages;
  ChatOptions options;
  bool stream;
  const char* expected;
};

TEST(OpenAiChatBody, GoldenBodies) {
  ChatOptions only_max;
  only_max.max_tokens = 50;
  Message tool = tool_result_message("call_1", "sunny");
  tool.name = "weather";
  Message cached = Message::user("x");
  cached.cache = true;
  const BodyCase cases[] = {
      {"single user text", {Message::user("hi")}, {}, false,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x","stream":false})"},
      {"only max_tokens, streaming", {}, only_max, true,
       R"({"max_tokens":50,"messages":[],"model":"gpt-x","stream":true})"},
      {"text parts joined, cache flag not sent",
       {with_parts(Role::System, {ContentPart::text("a"), ContentPart::text("b")}), cached}, {}, false,
       R"({"messages":[{"content":"ab","role":"system"},{"content":"x","role":"user"}],"model":"gpt-x","stream":false})"},
      {"image parts make a part array",
       {with_parts(Role::User, {ContentPart::text("look"), ContentPart::image(ImageSource::base64("image/png", "iVBO")),
                                ContentPart::image(ImageSource::url("https://x/y.png"))})},
       {}, false,
       R"({"messages":[{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"},{"image_url":{"url":"https://x/y.png"},"type":"image_url"}],"role":"user"}],"model":"gpt-x","stream":false})"},
      {"assistant tool call: empty content, compact sorted arguments",
       {assistant_calls({{"call_1", "f", Json::parse(R"({"b": 1, "a": [1, 2.5]})")}, {"call_2", "g", "text"},
                         {"call_3", "h", nullptr}})},
       {}, false,
       R"({"messages":[{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":[1,2.5],\"b\":1}","name":"f"},"id":"call_1","type":"function"},{"function":{"arguments":"\"text\"","name":"g"},"id":"call_2","type":"function"},{"function":{"arguments":"null","name":"h"},"id":"call_3","type":"function"}]}],"model":"gpt-x","stream":false})"},
      {"tool result with id and name", {tool}, {}, false,
       R"({"messages":[{"content":"sunny","name":"weather","role":"tool","tool_call_id":"call_1"}],"model":"gpt-x","stream":false})"},
      {"every option", {Message::user("q")}, all_options(), false,
       R"({"max_tokens":50,"messages":[{"content":"q","role":"user"}],"model":"gpt-x","response_format":{"type":"json_object"},"seed":18446744073709551615,"stop":[],"stream":false,"temperature":0.699999988079071,"tool_choice":{"function":{"name":"get_weather"},"type":"function"},"tools":[{"function":{"description":"","name":"get_weather","parameters":{"properties":{},"type":"object"}},"type":"function"}],"top_p":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_openai_chat_body("gpt-x", c.messages, c.options, c.stream).dump(), c.expected) << c.name;
    EXPECT_EQ(write_openai_chat_body("gpt-x", c.messages, c.options, c.stream), c.expected) << c.name;
  }
}

// Texts the writer must escape as the tree does, and texts the tree refuses.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a", "hello ", "\"", "\\", "/", "\n", "\t", "\b", "\f", "\r", std::string(1, '\0'), "\x01", "\x1f",
      "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xef\xbf\xbf",
      "\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "0123456789abcdef", "{\"k\":1}"};
  std::string out;
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) {
    // Invalid pieces sit at the end of the list and come seldom.
    std::size_t k = rng() % pieces.size();
    if (k >= pieces.size() - 7 && rng() % 8 != 0) k = 0;
    out += pieces[k];
  }
  return out;
}

Json random_tree(std::mt19937& rng, int depth) {
  switch (rng() % (depth > 2 ? 5 : 7)) {
    case 0: return nullptr;
    case 1: return static_cast<std::int64_t>(rng()) - (1 << 30);
    case 2: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 140) - 70);
    case 3: return random_text(rng);
    case 4: return rng() % 2 == 0;
    case 5: {
      Json a = Json::array();
      for (std::size_t i = rng() % 4; i > 0; --i) a.push_back(random_tree(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (std::size_t i = rng() % 4; i > 0; --i) o[random_text(rng)] = random_tree(rng, depth + 1);
      return o;
    }
  }
}

Message random_message(std::mt19937& rng) {
  Message m;
  m.role = static_cast<Role>(rng() % 4);
  for (std::size_t i = rng() % 4; i > 0; --i) {
    if (rng() % 4 == 0) m.content.push_back(ContentPart::image(ImageSource::url(random_text(rng))));
    else m.content.push_back(ContentPart::text(random_text(rng)));
  }
  if (rng() % 3 == 0) m.name = random_text(rng);
  if (rng() % 3 == 0) m.tool_call_id = random_text(rng);
  for (std::size_t i = rng() % 3; i > 0; --i)
    m.tool_calls.push_back({random_text(rng), random_text(rng), random_tree(rng, 0)});
  return m;
}

TEST(OpenAiChatBody, WrittenBodyIsTheTreesDumpOrRefusedWhereTheDumpFails) {
  std::mt19937 rng(38);
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<Message> messages;
    for (std::size_t i = rng() % 5; i > 0; --i) messages.push_back(random_message(rng));
    ChatOptions o;
    const float floats[] = {0.7f, 0.0f, -0.0f, 1e-7f, 3.0f, 1e22f, std::numeric_limits<float>::infinity()};
    if (rng() % 2) o.temperature = floats[rng() % std::size(floats)];
    if (rng() % 2) o.top_p = floats[rng() % std::size(floats)];
    if (rng() % 3 == 0) o.max_tokens = rng();
    if (rng() % 3 == 0) o.seed = (std::uint64_t{rng()} << 32) | rng();
    if (rng() % 3 == 0) o.stop = std::vector<std::string>{random_text(rng), random_text(rng)};
    for (std::size_t i = rng() % 3; i > 0; --i) o.tools.push_back({random_text(rng), random_text(rng), random_tree(rng, 0)});
    if (rng() % 4 == 0) o.response_format = random_tree(rng, 0);
    if (rng() % 4 == 0) o.tool_choice = random_tree(rng, 0);
    const std::string model = rng() % 8 == 0 ? random_text(rng) : "gpt-x";
    const bool stream = rng() % 2;

    std::optional<std::string> tree;
    try {
      tree = build_openai_chat_body(model, messages, o, stream).dump();
    } catch (const Json::exception&) {
    }
    const std::optional<std::string> written = write_openai_chat_body(model, messages, o, stream);
    ASSERT_EQ(written, tree) << "round " << round;
    if (!tree) ++refused;
  }
  // Both kinds were seen.
  EXPECT_GT(refused, 50);
  EXPECT_LT(refused, 3000);
}

TEST(OpenAiChatBody, ToolChoiceTextAndEmptyToolsAreCopiedOrLeftOut) {
  ChatOptions o;
  o.tool_choice = Json("required");
  o.stop = std::vector<std::string>{"END", "STOP"};
  Json body = build_openai_chat_body("m", {}, o, false);
  EXPECT_EQ(body["tool_choice"], "required");
  EXPECT_EQ(body["stop"], Json::parse(R"(["END","STOP"])"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));
}

// ---------------------------------------------------------------------------
// Whole replies

TEST(OpenAiChatReply, TextToolCallsFinishAndUsage) {
  auto reply = Json::parse(R"({"model":"other","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,
               "prompt_tokens_details":{"cached_tokens":4}}})");
  ChatResponse r = parse_openai_chat_reply(reply, "gpt-x");
  EXPECT_EQ(r.model, "gpt-x");
  EXPECT_EQ(r.text(), "hi");
  EXPECT_EQ(r.message.role, Role::Assistant);
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);
  EXPECT_EQ(r.usage, (TokenUsage{5, 2, 7, 0, 0}));

  reply = Json::parse(R"({"choices":[{"message":{"content":null,"tool_calls":[
      {"id":"a","type":"function","function":{"name":"f","arguments":" {\"x\": 1} "}},
      {"type":"function","function":{"name":"no_id","arguments":"{}"}},
      {"id":"b","function":{"name":"g","arguments":"{not json"}},
      {"id":"c","function":{"name":"h","arguments":{"x":1}}},
      {"id":"d","function":{"name":"k","arguments":""}}]},"finish_reason":"tool_calls"}]})");
  r = parse_openai_chat_reply(reply, "gpt-x");
  EXPECT_TRUE(r.message.content.empty());
  ASSERT_EQ(r.message.tool_calls.size(), 3u);
  EXPECT_EQ(r.message.tool_calls[0], (ToolCall{"a", "f", Json{{"x", 1}}}));
  EXPECT_EQ(r.message.tool_calls[1], (ToolCall{"b", "g", nullptr}));
  EXPECT_EQ(r.message.tool_calls[2], (ToolCall{"d", "k", nullptr}));
  EXPECT_EQ(r.finish_reason, FinishReason::ToolCalls);
  EXPECT_EQ(r.usage, TokenUsage{});
}

TEST(OpenAiChatReply, FinishReasonsAndCounts) {
  const std::pair<const char*, FinishReason> reasons[] = {
      {R"("stop")", FinishReason::Stop},           {R"("length")", FinishReason::Length},
      {R"("tool_calls")", FinishReason::ToolCalls}, {R"("function_call")", FinishReason::ToolCalls},
      {R"("content_filter")", FinishReason::ContentFilter}, {R"("eos")", FinishReason::Other},
      {R"("STOP")", FinishReason::Other},          {"null", FinishReason::Stop},
      {"3", FinishReason::Stop}};
  for (auto [text, expected] : reasons) {
    auto reply = Json::parse(fmt::format(R"({{"choices":[{{"message":{{}},"finish_reason":{}}}]}})", text));
    EXPECT_EQ(parse_openai_chat_reply(reply, "m").finish_reason, expected) << text;
  }
  auto reply = Json::parse(R"({"choices":[{"message":"odd"}],
      "usage":{"prompt_tokens":-1,"completion_tokens":3.0,"total_tokens":4294967297}})");
  ChatResponse r = parse_openai_chat_reply(reply, "m");
  EXPECT_EQ(r.usage, (TokenUsage{0, 0, 1, 0, 0}));
  EXPECT_TRUE(r.message.content.empty());
}

TEST(OpenAiChatReply, ShapeErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"choices":[]})", "missing choices"},   {R"({})", "missing choices"},
      {R"([])", "missing choices"},               {R"({"choices":{}})", "missing choices"},
      {R"({"choices":[{}]})", "missing message"}, {R"({"choices":[1]})", "missing message"},
  };
  for (auto [text, expected] : cases) {
    qv::Error e = thrown([&] { parse_openai_chat_reply(Json::parse(text), "m"); });
    EXPECT_EQ(e.kind(), qv::ErrorKind::Provider) << text;
    EXPECT_EQ(e.detail(), expected) << text;
  }
}

// The reply read from its text into the flat value must give what the tree
// gives: the same response, or the same error.
std::string reply_outcome(const std::string& text, bool flat) {
  const qv::http::ServiceErrors errors;
  try {
    ChatResponse r = flat ? parse_openai_chat_reply(qv::http::decode_json_doc(text, errors), "m")
                          : parse_openai_chat_reply(qv::http::decode_json_text(text, errors), "m");
    std::string out = fmt::format("{}|{}|{}|{}/{}/{}", r.model, r.text(), static_cast<int>(r.finish_reason),
                                  r.usage.prompt, r.usage.completion, r.usage.total);
    for (const auto& c : r.message.tool_calls) out += fmt::format("|{}:{}:{}", c.id, c.name, c.arguments.dump());
    out += fmt::format("|{}", r.message.content.size());
    return out;
  } catch (const qv::Error& e) {
    return fmt::format("error {} {}", static_cast<int>(e.kind()), e.display());
  }
}

TEST(OpenAiChatReply, FlatReadGivesWhatTheTreeGives) {
  const char* cases[] = {
      R"({"choices":[{"message":{"content":"hi","role":"assistant"},"finish_reason":"stop"}],
          "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})",
      R"({"choices":[{"message":{"content":null,"tool_calls":[
          {"id":"a","type":"function","function":{"name":"f","arguments":" {\"x\": 1} "}},
          {"type":"function","function":{"name":"no_id","arguments":"{}"}},
          {"id":"b","function":{"name":"g","arguments":"{not json"}},
          {"id":"c","function":{"name":"h","arguments":{"x":1}}},
          {"id":"d","function":{"name":"k","arguments":""}}, 7, null]},"finish_reason":"tool_calls"}]})",
      // a key given twice keeps its last value
      R"({"choices":[{"message":{"content":"a","content":"b"},"finish_reason":"x","finish_reason":"length"}]})",
      R"({"choices":[{"message":{"content":"\u00e9\ud83d\ude00\n\"q\""}}],"usage":{"prompt_tokens":-0,
          "completion_tokens":1e400,"total_tokens":18446744073709551615}})",
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-1,"completion_tokens":3.0,
          "total_tokens":4294967297}})",
      R"({"choices":[{"message":"odd"}],"usage":[]})",
      R"({"choices":[{"message":{}},{"message":{"content":"second"}}]})",
      R"({"choices":[]})", R"({})", R"([])", R"("text")", R"({"choices":{}})", R"({"choices":[{}]})",
      R"({"choices":[1]})", R"({"choices":[{"message":null}]})",
      // refused texts: the usual parser's words
      "", "  ", "{", R"({"choices":[}])", "{\"a\":1} x", "[1,]", "nul", "\"\xff\"",
      R"({"choices":[{"message":{"content":"hi"}}]} )",
  };
  for (const char* text : cases) {
    EXPECT_EQ(reply_outcome(text, true), reply_outcome(text, false)) << text;
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(reply_outcome(deep, true), reply_outcome(deep, false));
  EXPECT_NE(reply_outcome(deep, true).find("recursion limit exceeded"), std::string::npos);
}

// `seed` with one to four bytes inserted, erased or replaced from `alphabet`.
std::string mutated(const std::string& seed, std::string_view alphabet, std::mt19937& rng) {
  std::string text = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits; ++k) {
    const std::size_t at = rng() % (text.size() + 1);
    switch (rng() % 3) {
      case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      case 1: if (at < text.size()) text.erase(at, 1); break;
      default: if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()]; break;
    }
  }
  return text;
}

TEST(OpenAiChatReply, FlatReadFuzzedAgainstTheTree) {
  const std::string seed =
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"ok \u00e9",)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"lookup","arguments":"{\"key\":\"a\"}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";
  const std::string alphabet = "{}[]\",:0123456789-.eE\\u nultrfas";
  std::mt19937 rng(38);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = mutated(seed, alphabet, rng);
    ASSERT_EQ(reply_outcome(text, true), reply_outcome(text, false)) << text;
  }
}

// Tool arguments and stream chunks are read by the strict reader where it
// agrees with the usual parser: the same tree (numbers of the same kind) or
// the same failure text.
std::string parsed_outcome(std::string_view text, bool reference) {
  std::string error;
  std::optional<Json> v;
  if (!reference) {
    v = qv::providers::parse_json(text, &error);
  } else {
    try {
      v = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
      error = e.what();
      error = error.substr(error.find("] ") + 2);
    }
  }
  return v ? "ok " + v->dump(-1, ' ', false, Json::error_handler_t::replace) : "error " + error;
}

TEST(ProviderJson, ParsedTextsMatchTheUsualParser) {
  const std::vector<std::string> cases = {
      R"({"key":"a"})", R"( {"x": 1} )", "{not json", "", " ", "[1,]", R"({"a":1,"a":2})", "-0", "[-0, -0.0, 0, -0e1]",
      "1e400", "-1e400", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5e-320", "0.1", "1E5", "01", "1.", ".5", "+1", "\xef\xbb\xbf{}",
      R"("\ud800")", R"("\udc00")", R"("\ud83d\ude00")", R"("\u0000")", "\"\xff\"", "\"\xc3\"",
      "\"a\tb\"", "\"a\x01\"", R"("\x")", "nul", "true false", "null\n", "[\r\n\t1]", "{} {}",
      std::string("\"a\0b\"", 5),
  };
  for (const auto& text : cases) EXPECT_EQ(parsed_outcome(text, false), parsed_outcome(text, true)) << text;

  const std::string seed = R"({"key":"a\u00e9\n","n":[1,-2,3.5,1e2,true,null],"o":{"k":"v"}})";
  const std::string alphabet = "{}[]\",:0123456789-+.eE\\u nultrfasd\xc3\xa9\xff";
  std::mt19937 rng(7);
  for (int round = 0; round < 6000; ++round) {
    const std::string text = mutated(seed, alphabet, rng);
    ASSERT_EQ(parsed_outcome(text, false), parsed_outcome(text, true)) << text;
  }
}

// ---------------------------------------------------------------------------
// Stream state

TEST(OpenAiStream, ToolCallIndexesFillGapsAndArgumentsFallBackToText) {
  OpenAiStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_chunk(Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"f","arguments":"{oops"}}]}}]})"), out);
  s.on_chunk(Json::parse(R"({"choices":[{"delta":{"tool_calls":[7, {"index":"x","function":{"arguments":"[1]"}}]}}]})"), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(*out[0].as_tool_call_delta(), (ChatStreamEvent::ToolCallDelta{2, "c", "f", "{oops"}));
  EXPECT_EQ(*out[1].as_tool_call_delta(), (ChatStreamEvent::ToolCallDelta{0, {}, {}, {}}));
  EXPECT_EQ(*out[2].as_tool_call_delta(), (ChatStreamEvent::ToolCallDelta{0, {}, {}, "[1]"}));
  ChatResponse r = s.finish();
  ASSERT_EQ(r.message.tool_calls.size(), 3u);
  EXPECT_EQ(r.message.tool_calls[0], (ToolCall{"", "", Json::parse("[1]")}));
  EXPECT_EQ(r.message.tool_calls[1], (ToolCall{"", "", nullptr}));
  EXPECT_EQ(r.message.tool_calls[2], (ToolCall{"c", "f", "{oops"}));
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);  // never given
}

TEST(OpenAiStream, EmptyIdAndNameAreReportedButKeepEarlierValues) {
  OpenAiStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_chunk(Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":""}}]}}]})"), out);
  s.on_chunk(Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":""}}]}}]})"), out);
  EXPECT_EQ(*out[1].as_tool_call_delta(), (ChatStreamEvent::ToolCallDelta{0, "", "", {}}));
  ChatResponse r = s.finish();
  EXPECT_EQ(r.message.tool_calls[0], (ToolCall{"c1", "f", nullptr}));
}

TEST(OpenAiStream, UsageIsTheLastChunkThatCarriedIt) {
  OpenAiStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_chunk(Json::parse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"), out);
  s.on_chunk(Json::parse(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"), out);
  EXPECT_EQ(s.finish().usage, (TokenUsage{3, 2, 5, 0, 0}));

  OpenAiStreamState t("m");
  t.on_chunk(Json::parse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"), out);
  t.on_chunk(Json::parse(R"({"usage":null})"), out);
  t.on_chunk(Json::parse(R"([1,2])"), out);
  EXPECT_EQ(t.finish().usage, TokenUsage{});
  EXPECT_TRUE(out.empty());
}

// Feeds `chunks` through one state as trees and one as flat values: the
// same events, the same failure at the same chunk, the same response.
void expect_both_forms_agree(const std::vector<std::string>& chunks) {
  OpenAiStreamState tree("m"), flat("m");
  std::vector<ChatStreamEvent> tree_out, flat_out;
  for (const std::string& text : chunks) {
    const Json value = Json::parse(text);
    const qv::json::Doc doc = qv::json::Doc::parse(text);
    std::string tree_error, flat_error;
    try {
      tree.on_chunk(value, tree_out);
    } catch (const qv::Error& e) {
      tree_error = e.detail();
    }
    try {
      flat.on_chunk_doc(doc.root(), flat_out);
    } catch (const qv::Error& e) {
      flat_error = e.detail();
    }
    ASSERT_EQ(flat_error, tree_error) << text;
    ASSERT_EQ(flat_out, tree_out) << text;
    if (!tree_error.empty()) return;
  }
  EXPECT_EQ(flat.finish(), tree.finish());
}

TEST(OpenAiStream, TheFlatFormReadsEveryChunkAsTheTreeDoes) {
  const std::vector<std::vector<std::string>> cases = {
      {R"({"choices":[{"delta":{"content":"a\u00e9\ud83d\ude00"}}]})", R"({"choices":[{"delta":{"content":""}}]})",
       R"({"choices":[{"delta":{"content":"b"},"finish_reason":"length"}]})"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"f","arguments":"{oops"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[7, {"index":"x","function":{"arguments":"[1]"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":-0,"id":"","function":{"name":""}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":7},{"index":1.0,"id":5}]}}]})"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":63}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":4000000000}]}}]})"},
      {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":-2,"total_tokens":5.0}})",
       R"({"usage":{"prompt_tokens":-0,"completion_tokens":18446744073709551615,"total_tokens":1e3}})",
       R"({"usage":null})", R"([1,2])", R"("text")"},
      {R"({"choices":{"delta":{"content":"x"}}})", R"({"choices":[7]})", R"({"choices":[{"delta":[1]}]})",
       R"({"choices":[{"delta":{"content":5},"finish_reason":7}]})", R"({"choices":[{},{"delta":{"content":"second"}}]})"},
      {R"({"choices":[{"delta":{"content":"first","content":"last"}}],"choices":[{"delta":{"content":"kept"}}]})"},
      {R"({"error":null,"choices":[{"delta":{"content":"x"}}]})",
       R"({"error":{"message":"m"},"choices":[]})", R"({"error":{"type":"t","message":"boom"}})"},
      {R"({"error":{"status":"UNAVAILABLE","message":"busy"}})"},
      {R"({"error":{"code":1,"nested":[true,null,-1.5]}})"},
      {R"({"error":"plain"})"},
  };
  for (const auto& chunks : cases) expect_both_forms_agree(chunks);
}

TEST(OpenAiStream, ATextTheFlatReaderTakesIsTheTreeParsersValue) {
  // The stream reads a text as a flat value only when the flat reader takes
  // it and falls back to the tree's parser otherwise: every text it takes
  // must parse there too, to the same value, and read the same.
  const std::string base =
      R"({"id":"x","choices":[{"index":0,"delta":{"content":"h\u00e9\"i\\","tool_calls":[{"index":0,"id":"c",)"
      R"("function":{"name":"f","arguments":"{\"a\":[1,2.5e3,-0]}"}}]},"finish_reason":null}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  const std::string alphabet = "{}[]\":,\\0123456789.eE+-truefalsnul \t\r\n\x7f\xc3\xa9\xed\xa0\x80\xf0\x9f\x98\x80u";
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < edits; ++k) {
      const std::size_t at = next() % (text.size() + 1);
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    std::optional<qv::json::Doc> doc;
    try {
      doc.emplace(qv::json::Doc::parse(text));
    } catch (const qv::json::JsonError&) {
      continue;
    }
    ++taken;
    Json value;
    ASSERT_NO_THROW(value = Json::parse(text)) << text;
    ASSERT_EQ(doc->root().to_value(), value) << text;
    if (value.is_object()) expect_both_forms_agree({text});
  }
  EXPECT_GT(taken, 100u);
}

TEST(OpenAiStream, AnIndexFarBeyondTheEntriesIsRefused) {
  OpenAiStreamState s("m");
  std::vector<ChatStreamEvent> out;
  s.on_chunk(Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":63}]}}]})"), out);
  Json huge = Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":4000000000}]}}]})");
  EXPECT_EQ(thrown([&] { s.on_chunk(huge, out); }).detail(), "stream: tool call index 4000000000 out of range");
  EXPECT_EQ(s.finish().message.tool_calls.size(), 64u);

  // Steps that each stay within the gap still meet the overall bound.
  OpenAiStreamState t("m");
  Json steps = Json::array();
  for (int k = 1; k <= 40; ++k) steps.push_back({{"index", 63 * k}});
  Json chunk = {{"choices", {{{"delta", {{"tool_calls", steps}}}}}}};
  EXPECT_EQ(thrown([&] { t.on_chunk(chunk, out); }).detail(), "stream: tool call index 1071 out of range");
  EXPECT_EQ(t.finish().message.tool_calls.size(), 1009u);
}

// ---------------------------------------------------------------------------
// Against the fake service

class OpenAiFake : public ServiceFakeTest<"openai"> {
 protected:
  static OpenAiChatConfig config() {
    OpenAiChatConfig c;
    c.api_key = "sk-test-secret";
    c.base_url = fake_->url("/v1");
    c.model = "gpt-x";
    c.timeout = std::chrono::seconds(10);
    return c;
  }
  static std::shared_ptr<OpenAiChatModel> model(OpenAiChatConfig c = config()) { return OpenAiChatModel::create(std::move(c)); }
};

constexpr const char* kChatPath = "/v1/chat/completions";

TEST_F(OpenAiFake, InvokeSendsOnePostWithHeadersAndTheBuiltBody) {
  fake_->scenario(kChatPath, "chat_completion",
                  {{"content", "hi"}, {"usage", {{"prompt", 5}, {"completion", 2}, {"total", 7}}}});
  auto m = model();
  std::vector<Message> messages{Message::system("be brief"), Message::user("hello")};
  ChatOptions options;
  options.temperature = 0.7f;
  ChatResponse r = run(m->invoke(messages, options));
  EXPECT_EQ(r.text(), "hi");
  EXPECT_EQ(r.model, "gpt-x");  // the reply names gpt-4o-mini-2024-07-18
  EXPECT_EQ(r.usage, (TokenUsage{5, 2, 7, 0, 0}));
  EXPECT_EQ(r.finish_reason, FinishReason::Stop);

  Json req = fake_->only_request();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], kChatPath);
  EXPECT_EQ(req["headers"]["authorization"], "Bearer sk-test-secret");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_FALSE(req["headers"].contains("openai-organization"));
  EXPECT_EQ(req["body"], build_openai_chat_body("gpt-x", messages, options, false).dump());
  EXPECT_EQ(req["body"],
            R"({"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],"model":"gpt-x","stream":false,"temperature":0.699999988079071})");
}

TEST_F(OpenAiFake, OrganizationHeaderEmptyKeyAndUntrimmedBase) {
  fake_->scenario("/v1//chat/completions", "chat_completion", {{"content", "ok"}});
  auto c = config();
  c.api_key = "";
  c.organization = "org-1";
  c.base_url += "/";
  ChatResponse r = run(model(c)->invoke({Message::user("x")}, {}));
  EXPECT_EQ(r.text(), "ok");
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], "/v1//chat/completions");
  EXPECT_EQ(req["headers"]["openai-organization"], "org-1");
  ASSERT_TRUE(req["headers"].contains("authorization"));
  // The recorder trims the value; the client sends "Bearer " and nothing else.
  EXPECT_EQ(req["headers"]["authorization"], "Bearer");
}

TEST_F(OpenAiFake, RequestHookSeesTheBodyAndCannotStopTheRequest) {
  fake_->scenario(kChatPath, "chat_completion", {{"content", "ok"}});
  fake_->scenario(kChatPath, "chat_stream", {{"text", {"ok"}}});
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  auto c = config();
  c.on_request = qv::http::make_request_hook([&](std::string_view model, const Json& body) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(model), body.dump());
    throw std::runtime_error("hook failure");
  });
  auto m = model(c);
  run(m->invoke({Message::user("a")}, {}));
  run(m->stream({Message::user("b")}, {}));
  ASSERT_EQ(seen.size(), 2u);
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(seen[0].first, "gpt-x");
  EXPECT_EQ(seen[0].second, reqs[0]["body"].get<std::string>());
  EXPECT_EQ(seen[1].second, reqs[1]["body"].get<std::string>());
  EXPECT_NE(seen[1].second.find(R"("stream":true)"), std::string::npos);
}

TEST_F(OpenAiFake, ATextThatIsNotUtf8FailsBeforeAnythingIsSent) {
  auto m = model();
  for (bool stream : {false, true}) {
    qv::Error e = thrown([&] {
      if (stream) run(m->stream({Message::user("ok"), Message::user("bad \xff byte")}, {}));
      else run(m->invoke({Message::user("ok"), Message::user("bad \xff byte")}, {}));
    });
    EXPECT_EQ(e.kind(), qv::ErrorKind::Serialization) << stream;
    EXPECT_EQ(e.display(), "serialization error: invalid UTF-8 byte at index 4: 0xFF") << stream;
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(OpenAiFake, InvokeTracesOnceAndStreamsDoNot) {
  fake_->scenario(kChatPath, "chat_completion", {{"content", "ok"}});
  fake_->scenario(kChatPath, "chat_stream", {{"text", {"ok"}}});
  TraceCapture capture;
  auto m = model();
  run(m->invoke({Message::user("a")}, {}));
  run(drain(m->stream({Message::user("a")}, {})));
  auto events = capture.events();
  int invokes = 0;
  for (const auto& e : events) {
    if (e.target != "quorvane_providers_openai") continue;
    ++invokes;
    EXPECT_EQ(e.level, qv::trace::Level::Debug);
    EXPECT_EQ(e.message, "openai invoke");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "model");
    EXPECT_EQ(qv::trace::field_text(e.fields[0].value), "gpt-x");
  }
  EXPECT_EQ(invokes, 1);
  for (const auto& e : events) {
    for (const auto& f : e.fields) EXPECT_EQ(qv::trace::field_text(f.value).find("sk-test-secret"), std::string::npos);
  }
}

TEST_F(OpenAiFake, FixedErrorTexts) {
  struct Case {
    const char* name;
    Json reply;
    const char* expected;  // nullptr: rate limited
  };
  const Case cases[] = {
      {"500 text body", {{"status", 500}, {"body", "oops"}}, "500 Internal Server Error: oops"},
      {"404 service error",
       {{"status", 404}, {"body", R"({"error":{"message":"The model does not exist","type":"invalid_request_error"}})"}},
       R"(404 Not Found: {"error":{"message":"The model does not exist","type":"invalid_request_error"}})"},
      {"code without a reason phrase", {{"status", 599}, {"body", "x"}, {"reason", "Odd"}},
       "599 <unknown status code>: x"},
      {"429 whatever the body", {{"status", 429}, {"body", "slow down"}, {"headers", {{"Retry-After", "3"}}}}, nullptr},
      {"2xx body not JSON", {{"status", 200}, {"body", "<html>"}}, "decode: "},
      {"2xx body with trailing text", {{"status", 200}, {"body", R"({"choices":[]} x)"}}, "decode: "},
      {"no choices", {{"status", 200}, {"body", R"({"choices":[]})"}}, "missing choices"},
  };
  auto m = model();
  for (const auto& c : cases) {
    fake_->reset();
    fake_->route(kChatPath, c.reply);
    qv::Error e = run_error(m->invoke({Message::user("x")}, {}));
    if (!c.expected) {
      EXPECT_EQ(e.kind(), qv::ErrorKind::RateLimited) << c.name;
      EXPECT_FALSE(e.retry_after_ms().has_value()) << c.name;
    } else {
      EXPECT_EQ(e.kind(), qv::ErrorKind::Provider) << c.name;
      EXPECT_EQ(e.detail().rfind(c.expected, 0), 0u) << c.name << ": " << e.detail();
      EXPECT_EQ(std::string(e.what()), "provider error: " + e.detail());
    }
    // The stream fails the same way before any stream exists (no decode step).
    if (std::string_view(c.name).find("2xx") == std::string_view::npos && std::string_view(c.name) != "no choices") {
      qv::Error s = run_error(m->stream({Message::user("x")}, {}));
      EXPECT_EQ(s.kind(), e.kind()) << c.name;
      EXPECT_EQ(s.detail(), e.detail()) << c.name;
    }
  }
}

TEST_F(OpenAiFake, SendFailuresNeverShowTheKey) {
  // A bad URL, a refused connection, a key the HTTP layer rejects as a header value.
  const std::pair<std::string, std::string> setups[] = {
      {"not a url", "sk-test-secret"},
      {"http://127.0.0.1:1/v1", "sk-test-secret"},
      {fake_->url("/v1"), "sk-test-secret\n"},
  };
  for (const auto& [base, key] : setups) {
    auto c = config();
    c.base_url = base;
    c.api_key = key;
    auto m = model(c);  // accepted by construction
    for (int pass = 0; pass < 2; ++pass) {
      qv::Error e = pass == 0 ? run_error(m->invoke({Message::user("x")}, {})) : run_error(m->stream({}, {}));
      EXPECT_EQ(e.kind(), qv::ErrorKind::Provider);
      EXPECT_EQ(e.detail().rfind("send: ", 0), 0u) << e.detail();
      EXPECT_EQ(e.detail().find("sk-test-secret"), std::string::npos);
    }
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(OpenAiFake, StreamTextDeltasUsageAndDone) {
  fake_->scenario(kChatPath, "chat_stream",
                  {{"text", {"He", "llo"}}, {"usage", {{"prompt", 3}, {"completion", 2}}}, {"finish_reason", "length"}});
  auto items = run(drain(model()->stream({Message::user("x")}, {})));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"He", "llo"}));
  const auto* done = as_done(items.back());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.text(), "Hello");
  EXPECT_EQ(done->response.model, "gpt-x");
  EXPECT_EQ(done->response.finish_reason, FinishReason::Length);
  // Chunks before the usage chunk carry "usage": null; the last one wins.
  EXPECT_EQ(done->response.usage, (TokenUsage{3, 2, 5, 0, 0}));
  EXPECT_EQ(fake_->only_request()["body"], R"({"messages":[{"content":"x","role":"user"}],"model":"gpt-x","stream":true})");
}

TEST_F(OpenAiFake, StreamToolCallDeltasAssembleTheCalls) {
  Json calls = Json::array({Json{{"id", "call_a"}, {"name", "get_weather"}, {"arguments", {"{\"ci", "ty\": \"Paris\"}"}}},
                            Json{{"id", "call_b"}, {"name", "get_time"}, {"arguments", Json::array()}}});
  fake_->scenario(kChatPath, "chat_stream", {{"tool_calls", calls}, {"finish_reason", "tool_calls"}});
  auto items = run(drain(model()->stream({Message::user("x")}, {})));
  std::vector<ChatStreamEvent::ToolCallDelta> deltas;
  for (const auto& item : items)
    if (auto* d = as_tool_delta(item)) deltas.push_back(*d);
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[0], (ChatStreamEvent::ToolCallDelta{0, "call_a", "get_weather", ""}));
  EXPECT_EQ(deltas[1], (ChatStreamEvent::ToolCallDelta{0, {}, {}, "{\"ci"}));
  EXPECT_EQ(deltas[3], (ChatStreamEvent::ToolCallDelta{1, "call_b", "get_time", ""}));
  const auto* done = as_done(items.back());
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->response.message.tool_calls.size(), 2u);
  EXPECT_EQ(done->response.message.tool_calls[0], (ToolCall{"call_a", "get_weather", Json{{"city", "Paris"}}}));
  EXPECT_EQ(done->response.message.tool_calls[1], (ToolCall{"call_b", "get_time", nullptr}));
  EXPECT_TRUE(done->response.message.content.empty());
  EXPECT_EQ(done->response.finish_reason, FinishReason::ToolCalls);
}

TEST_F(OpenAiFake, StreamEndings) {
  struct Case {
    const char* name;
    Json args;
    Json reply;
    std::vector<std::string> deltas;
    const char* error;  // prefix of the error item; nullptr: ends with Done
  };
  const Case cases[] = {
      {"no [DONE]", {{"text", {"a"}}, {"done", false}}, Json::object(), {"a"}, nullptr},
      {"every byte its own chunk", {{"text", {"h\xc3\xa9", "llo"}}}, {{"drip_delay", 0.0}}, {"h\xc3\xa9", "llo"}, nullptr},
      {"service error chunk", {{"text", {"a"}}, {"error", {{"message", "overloaded"}}}}, Json::object(), {"a"},
       "stream error: server_error: overloaded"},
      // Quoted back as the tree writes it (-0 stays an integer).
      {"error chunk quoted whole", Json::object(), {{"sse", {R"({"error":{"code":-0,"at":[1.5,-0]}})"}}}, {},
       R"(stream error: {"at":[1.5,0],"code":0})"},
      {"data that is not JSON", Json::object(),
       {{"sse", {R"({"choices":[{"delta":{"content":"a"}}]})", "{nope", R"({"choices":[{"delta":{"content":"b"}}]})"}}},
       {"a"}, "sse json: "},
      // Every text the tree's parser takes is still taken (128 levels), and
      // its refusals keep their words (129 levels, bad literals).
      {"data nested as deep as allowed", Json::object(),
       {{"sse", {R"({"choices":[{"delta":{"content":"a"}}],"pad":)" + std::string(127, '[') + std::string(127, ']') + "}",
                 R"({"choices":[{"delta":{"content":"b"}}]})"}}},
       {"a", "b"}, nullptr},
      {"data nested too deep", Json::object(),
       {{"sse", {R"({"choices":[{"delta":{"content":"a"}}]})",
                 R"({"pad":)" + std::string(128, '[') + std::string(128, ']') + "}"}}},
       {"a"}, "sse json: recursion limit exceeded"},
      {"bad literal", Json::object(), {{"sse", {R"({"choices":[{"delta":{"content":tru}}]})"}}}, {},
       "sse json: parse error at line 1, column 36: syntax error while parsing value - invalid literal; last read: '\"content\":tru}'"},
      {"connection cut midway", {{"text", {"abc", "def"}}}, {{"abort_after", 700}}, {"abc"}, "sse: Transport error: "},
      {"body not UTF-8", Json::object(), {{"body_b64", "ZGF0YTogeyJ4Ijoi/yJ9Cgo="}, {"headers", {{"Content-Type", "text/event-stream"}}}},
       {}, "sse: UTF8 error: "},
  };
  auto m = model();
  for (const auto& c : cases) {
    fake_->reset();
    if (c.reply.contains("sse") || c.reply.contains("body_b64")) fake_->route(kChatPath, c.reply);
    else fake_->scenario(kChatPath, "chat_stream", c.args, c.reply);
    auto items = run(drain(m->stream({Message::user("x")}, {})));
    EXPECT_EQ(delta_texts(items), c.deltas) << c.name;
    ASSERT_FALSE(items.empty()) << c.name;
    if (c.error) {
      const qv::Error* e = as_error(items.back());
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->kind(), qv::ErrorKind::Provider);
      EXPECT_EQ(e->detail().rfind(c.error, 0), 0u) << c.name << ": " << e->detail();
      for (const auto& item : items) EXPECT_EQ(as_done(item), nullptr) << c.name;
    } else {
      const auto* done = as_done(items.back());
      ASSERT_NE(done, nullptr) << c.name;
      std::string joined;
      for (const auto& d : c.deltas) joined += d;
      EXPECT_EQ(done->response.text(), joined) << c.name;
    }
  }
}

// A head later than the first timeout stands for a loaded machine.
TEST_F(OpenAiFake, SlowDripPastTheTotalTimeoutEndsWithATransportError) {
  for (const double late_head : {0.0, 0.7}) {
    auto items = stream_past_total_timeout([&](std::chrono::milliseconds timeout, double gap) {
      fake_->reset();
      Json reply{{"sse_delay", gap}};
      if (timeout == std::chrono::milliseconds(600)) reply["delay_head"] = late_head;
      fake_->scenario(kChatPath, "chat_stream", {{"text", {"a", "b", "c", "d", "e", "f", "g", "h"}}}, reply);
      auto c = config();
      c.timeout = timeout;
      return run(drain(model(c)->stream({Message::user("x")}, {})));
    });
    SCOPED_TRACE(late_head);
    ASSERT_FALSE(items.empty());
    const qv::Error* e = as_error(items.back());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), qv::ErrorKind::Provider);
    EXPECT_EQ(e->detail().rfind("sse: Transport error: ", 0), 0u) << e->detail();
    EXPECT_LT(delta_texts(items).size(), 8u);
    for (const auto& item : items) EXPECT_EQ(as_done(item), nullptr);
  }
}

asio::awaitable<std::vector<Item>> stream_after_model_is_gone(OpenAiChatConfig config) {
  ChatOptions options;
  std::vector<Message> messages;
  messages.push_back(Message::user("q"));
  ChatStreamPtr s;
  {
    auto m = OpenAiChatModel::create(std::move(config));
    s = co_await m->stream(std::move(messages), options);
  }
  std::vector<Item> out;
  while (auto ev = co_await s->next()) out.emplace_back(std::move(*ev));
  co_return out;
}

TEST_F(OpenAiFake, AStreamOutlivesItsModel) {
  fake_->scenario(kChatPath, "chat_stream", {{"text", {"x", "y"}}});
  auto items = run(stream_after_model_is_gone(config()));
  EXPECT_EQ(delta_texts(items), (std::vector<std::string>{"x", "y"}));
}

// ---------------------------------------------------------------------------
// Embeddings

class OpenAiEmbeddingsFake : public OpenAiFake {
 protected:
  static OpenAiEmbedderConfig embed_config() {
    OpenAiEmbedderConfig c;
    c.api_key = "sk-embed-secret";
    c.base_url = fake_->url("/v1");
    c.model = "text-embedding-3-small";
    c.dimensions = 1536;
    c.timeout = std::chrono::seconds(10);
    return c;
  }
};

TEST_F(OpenAiEmbeddingsFake, OneRequestForAllTextsWithTheExactBody) {
  fake_->scenario("/v1/embeddings", "embeddings", {{"vectors", {{0.5, -1}, {2, 0.25}}}});
  auto c = embed_config();
  auto e = OpenAiEmbedder::create(c);
  EXPECT_EQ(e->name(), "text-embedding-3-small");
  EXPECT_EQ(e->dimensions(), 1536u);
  auto vectors = run(e->embed_documents({"a", "b"}));
  EXPECT_EQ(vectors, (std::vector<Vector>{{0.5f, -1.0f}, {2.0f, 0.25f}}));
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], "/v1/embeddings");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer sk-embed-secret");
  EXPECT_EQ(req["body"], R"({"input":["a","b"],"model":"text-embedding-3-small"})");

  fake_->reset();
  fake_->scenario("/v1/embeddings", "embeddings", {{"vectors", {{1}, {2}}}});
  c.override_dimensions = 256;
  TraceCapture capture;
  auto q = run(OpenAiEmbedder::create(c)->embed_query("q"));
  EXPECT_EQ(q, (Vector{2.0f}));  // the last vector
  EXPECT_EQ(fake_->only_request()["body"], R"({"dimensions":256,"input":["q"],"model":"text-embedding-3-small"})");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(OpenAiEmbeddingsFake, EmptyListSendsNothing) {
  auto vectors = run(OpenAiEmbedder::create(embed_config())->embed_documents({}));
  EXPECT_TRUE(vectors.empty());
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(OpenAiEmbeddingsFake, ReplyShapesAndErrors) {
  struct Case {
    const char* name;
    Json reply;
    const char* error;  // nullptr: success; "429": rate limited
    std::vector<Vector> vectors;
  };
  const Case cases[] = {
      {"numbers only", {{"body", R"({"data":[{"embedding":[1,-2,0.5,"x",null,true]}]})"}}, nullptr, {{1.0f, -2.0f, 0.5f}}},
      {"array order wins over index",
       {{"body", R"({"data":[{"embedding":[0.1],"index":1},{"embedding":[0.2],"index":0}]})"}}, nullptr, {{0.1f}, {0.2f}}},
      {"more vectors than texts", {{"body", R"({"data":[{"embedding":[1]},{"embedding":[2]},{"embedding":[3]}]})"}}, nullptr,
       {{1.0f}, {2.0f}, {3.0f}}},
      {"empty data", {{"body", R"({"data":[]})"}}, nullptr, {}},
      {"array root", {{"body", "[]"}}, "embeddings: missing `data`", {}},
      {"empty object", {{"body", "{}"}}, "embeddings: missing `data`", {}},
      {"data is an object", {{"body", R"({"data":{}})"}}, "embeddings: missing `data`", {}},
      {"element without embedding", {{"body", R"({"data":[{"embedding":[0.1]},{"index":1}]})"}},
       "embeddings: missing `embedding`", {}},
      {"embedding is a string", {{"body", R"({"data":[{"embedding":"AAAA"}]})"}}, "embeddings: missing `embedding`", {}},
      {"not JSON", {{"body", "oops"}}, "decode: ", {}},
      {"500", {{"status", 500}, {"body", "oops"}}, "embeddings 500 Internal Server Error: oops", {}},
      {"400", {{"status", 400}, {"body", "bad"}}, "embeddings 400 Bad Request: bad", {}},
      {"429", {{"status", 429}, {"body", "{}"}}, "429", {}},
  };
  auto e = OpenAiEmbedder::create(embed_config());
  for (const auto& c : cases) {
    fake_->reset();
    fake_->route("/v1/embeddings", c.reply);
    if (!c.error) {
      EXPECT_EQ(run(e->embed_documents({"a", "b"})), c.vectors) << c.name;
      continue;
    }
    qv::Error err = run_error(e->embed_documents({"a"}));
    if (std::string_view(c.error) == "429") {
      EXPECT_EQ(err.kind(), qv::ErrorKind::RateLimited) << c.name;
      EXPECT_FALSE(err.retry_after_ms());
    } else {
      EXPECT_EQ(err.kind(), qv::ErrorKind::Provider) << c.name;
      EXPECT_EQ(err.detail().rfind(c.error, 0), 0u) << c.name << ": " << err.detail();
    }
  }
  fake_->reset();
  fake_->route("/v1/embeddings", {{"body", R"({"data":[]})"}});
  EXPECT_EQ(run_error(e->embed_query("q")).detail(), "embed_query: empty result");
}

// ---------------------------------------------------------------------------
// Responses

TEST(OpenAiResponsesBody, InputItemsAndOptions) {
  OpenAiResponsesConfig c;
  c.model = "gpt-r";
  c.instructions = "be nice";
  c.previous_response_id = "resp_1";
  Message user = with_parts(Role::User, {ContentPart::text("see"), ContentPart::image(ImageSource::base64("image/jpeg", "/9j/")),
                                         ContentPart::image(ImageSource::url("https://i/x.png"))});
  Message tool;
  tool.role = Role::Tool;
  tool.content = {ContentPart::text("2"), ContentPart::image(ImageSource::url("u")), ContentPart::text("1")};
  std::vector<Message> messages{Message::system("sys"), user,
                                assistant_calls({{"call_1", "add", Json{{"b", 2}, {"a", 1}}}}),
                                tool_result_message("call_1", "3"), tool, Message::assistant("done"),
                                with_parts(Role::Assistant, {})};
  ChatOptions o = all_options();
  EXPECT_EQ(build_responses_body(c, messages, o).dump(),
            R"({"input":[{"content":[{"text":"sys","type":"input_text"}],"role":"system"},)"
            R"({"content":[{"text":"see","type":"input_text"},{"image_url":"data:image/jpeg;base64,/9j/","type":"input_image"},{"image_url":"https://i/x.png","type":"input_image"}],"role":"user"},)"
            R"({"arguments":"{\"a\":1,\"b\":2}","call_id":"call_1","name":"add","type":"function_call"},)"
            R"({"call_id":"call_1","output":"3","type":"function_call_output"},)"
            R"({"call_id":"","output":"21","type":"function_call_output"},)"
            R"({"content":[{"text":"done","type":"output_text"}],"role":"assistant"},)"
            R"({"content":[],"role":"assistant"}],)"
            R"("instructions":"be nice","max_output_tokens":50,"model":"gpt-r","previous_response_id":"resp_1",)"
            R"("temperature":0.699999988079071,"tool_choice":{"function":{"name":"get_weather"},"type":"function"},)"
            R"("tools":[{"description":"","name":"get_weather","parameters":{"properties":{},"type":"object"},"type":"function"}],"top_p":null})");

  OpenAiResponsesConfig bare;
  bare.model = "m";
  EXPECT_EQ(build_responses_body(bare, {assistant_calls({{"c", "f", nullptr}}, "thinking")}, {}).dump(),
            R"({"input":[{"content":[{"text":"thinking","type":"output_text"}],"role":"assistant"},)"
            R"({"arguments":"null","call_id":"c","name":"f","type":"function_call"}],"model":"m"})");
}

TEST(OpenAiResponsesReply, OutputItems) {
  struct Case {
    const char* name;
    const char* reply;
    std::string text;
    std::vector<ToolCall> calls;
    FinishReason finish;
  };
  const Case cases[] = {
      {"function call only, whatever the status",
       R"({"status":"incomplete","output":[{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{\"x\":1}"}]})",
       "", {{"call_1", "f", Json{{"x", 1}}}}, FinishReason::ToolCalls},
      {"bad and missing arguments",
       R"({"output":[{"type":"function_call","call_id":"a","name":"f","arguments":"{"},{"type":"function_call"}]})", "",
       {{"a", "f", nullptr}, {"", "", nullptr}}, FinishReason::ToolCalls},
      {"texts across messages, other entries skipped",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","refusal":"no"}]},
          7, {}, {"type":"reasoning"}, {"type":"message","content":[{"type":"text","text":"lo"},{"type":"output_text","text":3}]}]})",
       "Hello", {}, FinishReason::Stop},
      {"incomplete text", R"({"status":"incomplete","output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}]})",
       "x", {}, FinishReason::Length},
      {"completed text", R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}]})",
       "x", {}, FinishReason::Stop},
      {"empty output", R"({"output":[]})", "", {}, FinishReason::Stop},
  };
  for (const auto& c : cases) {
    ChatResponse r = parse_responses_reply(Json::parse(c.reply), "gpt-r");
    EXPECT_EQ(r.text(), c.text) << c.name;
    EXPECT_EQ(r.message.content.empty(), c.text.empty()) << c.name;
    EXPECT_EQ(r.message.tool_calls, c.calls) << c.name;
    EXPECT_EQ(r.finish_reason, c.finish) << c.name;
    EXPECT_EQ(r.model, "gpt-r");
  }
  for (const char* bad : {"{}", "[]", R"({"id":"r"})", R"({"output":{}})"}) {
    EXPECT_EQ(thrown([&] { parse_responses_reply(Json::parse(bad), "m"); }).detail(), "responses: missing output") << bad;
  }
  ChatResponse r = parse_responses_reply(
      Json::parse(R"({"output":[],"usage":{"input_tokens":"3","output_tokens":2.5,"total_tokens":9}})"), "m");
  EXPECT_EQ(r.usage, (TokenUsage{0, 0, 9, 0, 0}));
}

TEST_F(OpenAiFake, ResponsesInvokeAndTheStreamStub) {
  fake_->scenario("/v1/responses", "responses",
                  {{"text", {"Hi", " there"}}, {"usage", {{"input", 10}, {"output", 4}}}});
  OpenAiResponsesConfig c;
  c.api_key = "sk-resp-secret";
  c.base_url = fake_->url("/v1");
  c.model = "gpt-r";
  c.organization = "org-9";
  c.timeout = std::chrono::seconds(10);
  int hook_calls = 0;
  c.on_request = qv::http::make_request_hook([&](std::string_view, const Json&) { ++hook_calls; });
  auto m = OpenAiResponsesChatModel::create(c);

  TraceCapture capture;  // the stub emits nothing
  qv::Error e = run_error(m->stream({Message::user("x")}, {}));
  EXPECT_EQ(e.detail(), "OpenAIResponses streaming not yet implemented; use invoke() or OpenAIChat::stream");
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(hook_calls, 0);

  ChatResponse r = run(m->invoke({Message::user("x")}, {}));
  EXPECT_EQ(r.text(), "Hi there");
  EXPECT_EQ(r.usage, (TokenUsage{10, 4, 14, 0, 0}));
  EXPECT_EQ(hook_calls, 1);
  Json req = fake_->only_request();
  EXPECT_EQ(req["path"], "/v1/responses");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer sk-resp-secret");
  EXPECT_EQ(req["headers"]["openai-organization"], "org-9");
  EXPECT_EQ(req["body"], R"({"input":[{"content":[{"text":"x","type":"input_text"}],"role":"user"}],"model":"gpt-r"})");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "openai responses invoke");

  fake_->reset();
  fake_->route("/v1/responses", {{"status", 503}, {"body", "busy"}});
  EXPECT_EQ(run_error(m->invoke({}, {})).detail(), "503 Service Unavailable: busy");
}

}  // namespace
