#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "cache/backend.hpp"

namespace {

namespace core = qv::core;
using qv::cache::key_messages_text;
using qv::cache::key_params_text;
using qv::cache::llm_cache_key;

constexpr const char* kUnsetParams =
    R"({"temperature":null,"top_p":null,"max_tokens":null,"stop":null,"seed":null,"tools":[],)"
    R"("response_format":null,"tool_choice":null})";

std::string temperature_text(float t) {
  core::ChatOptions o;
  o.temperature = t;
  std::string p = key_params_text(o);
  const auto start = p.find(':') + 1;
  return p.substr(start, p.find(',') - start);
}

std::string json_text(const core::Json& v) {
  core::ChatOptions o;
  o.tool_choice = v;
  std::string p = key_params_text(o);
  const std::string tag = R"("tool_choice":)";
  const auto start = p.find(tag) + tag.size();
  return p.substr(start, p.size() - start - 1);
}

TEST(KeyText, FloatForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, const char*> f32[] = {
      {0.7f, "0.7"},       {1.0f, "1.0"},         {0.0f, "0.0"},    {-0.0f, "-0.0"},
      {1e-7f, "1e-7"},     {1.5e13f, "1.5e+13"},  {1e-6f, "0.000001"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},    {12.5f, "12.5"},       {-2.0f, "-2.0"},  {nan, "null"},
      {INFINITY, "null"},  {3.4028235e38f, "3.4028235e+38"},
  };
  for (auto [v, want] : f32) EXPECT_EQ(temperature_text(v), want) << want;
  const std::pair<double, const char*> f64[] = {
      {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {0.1, "0.1"},    {-1.25e-300, "-1.25e-300"},   {100.0, "100.0"},
  };
  for (auto [v, want] : f64) EXPECT_EQ(json_text(v), want) << want;
}

TEST(KeyText, JsonValuesStringsAndMessages) {
  EXPECT_EQ(json_text(core::Json::parse(R"({"b":1,"a":[true,null,-3,"x"],"A":{}})")),
            R"({"A":{},"a":[true,null,-3,"x"],"b":1})");
  EXPECT_EQ(json_text(std::string("q\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9")),
            "\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
  EXPECT_EQ(key_messages_text({core::Message::user("hi")}),
            R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  EXPECT_EQ(key_messages_text({}), "[]");
  core::Message full;
  full.role = core::Role::Assistant;
  full.content = {core::ContentPart::image(core::ImageSource::url("u")),
                  core::ContentPart::image(core::ImageSource::base64("image/png", "AA=="))};
  full.tool_calls = {{"c1", "f", core::Json::parse(R"({"b":1,"a":2})")}};
  full.tool_call_id = "";
  full.name = "n";
  full.cache = true;
  EXPECT_EQ(key_messages_text({full}),
            R"([{"role":"assistant","content":[{"type":"image","source":{"kind":"url","url":"u"}},)"
            R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"AA=="}}],)"
            R"("tool_calls":[{"id":"c1","name":"f","arguments":{"a":2,"b":1}}],"tool_call_id":"","name":"n","cache":true}])");
}

// Every escaped byte at every offset of a long clean run, and the bytes
// next to the escape boundaries that must pass as they are.
TEST(KeyText, EscapesAtEveryOffset) {
  auto expected = [](const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\b') out += "\\b";
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\f') out += "\\f";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  const char specials[] = {'"', '\\', '\0', '\x01', '\n', '\x1f', ' ', '!', '#', '[', ']', '\x7f', '\x80', '\xff'};
  for (char special : specials) {
    for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 23u}) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string s(len, 'a');
        s[at] = special;
        if (at + 1 < len) s[at + 1] = special;
        EXPECT_EQ(json_text(s), expected(s)) << static_cast<int>(special) << " at " << at << " of " << len;
      }
    }
  }
}

TEST(KeyText, Params) {
  EXPECT_EQ(key_params_text({}), kUnsetParams);
  core::ChatOptions o;
  o.temperature = 0.7f;
  o.top_p = 1.0f;
  o.max_tokens = 42;
  o.stop = std::vector<std::string>{};
  o.seed = 18446744073709551615ull;
  o.tools = {{"t", "d", core::Json::parse(R"({"type":"object"})")}};
  o.response_format = core::Json(nullptr);
  o.tool_choice = "auto";
  EXPECT_EQ(key_params_text(o),
            R"({"temperature":0.7,"top_p":1.0,"max_tokens":42,"stop":[],"seed":18446744073709551615,)"
            R"("tools":[{"name":"t","description":"d","parameters":{"type":"object"}}],)"
            R"("response_format":null,"tool_choice":"auto"})");
}

// The key value itself comes from the reference digest over the documented
// bytes; the rest shows that every distinguishing field reaches the key.
TEST(Keys, DigestAndDistinctness) {
  EXPECT_EQ(llm_cache_key("gpt-4o-mini", {core::Message::user("hi")}, {}),
            "d8db8b3c53aa125bba221413c3c90a292177e1e783c4f80a4173e3db5428a790");
  EXPECT_EQ(qv::cache::embedding_cache_key("a", "bc"),
            "d534e7c8f3e570e9547f899d5880dcd38ee0054ff7877549b8982df745c8495a");
  EXPECT_NE(qv::cache::embedding_cache_key("a", "bc"), qv::cache::embedding_cache_key("ab", "c"));

  auto msgs = [](auto change) {
    std::vector<core::Message> m = {core::Message::user("hi")};
    change(m[0]);
    return m;
  };
  core::ChatOptions empty_stop;
  empty_stop.stop = std::vector<std::string>{};
  core::ChatOptions null_format;
  null_format.response_format = core::Json(nullptr);
  core::ChatOptions args_ab, args_ba;
  const std::string base = llm_cache_key("m", msgs([](core::Message&) {}), {});
  std::set<std::string> keys = {
      base,
      llm_cache_key("m2", msgs([](core::Message&) {}), {}),
      llm_cache_key("m", msgs([](core::Message& x) { x.cache = true; }), {}),
      llm_cache_key("m", msgs([](core::Message& x) { x.name = ""; }), {}),
      llm_cache_key("m", msgs([](core::Message& x) { x.tool_call_id = ""; }), {}),
      llm_cache_key("m", msgs([](core::Message& x) { x.role = core::Role::System; }), {}),
      llm_cache_key("m", msgs([](core::Message&) {}), empty_stop),
  };
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_EQ(llm_cache_key("m", msgs([](core::Message&) {}), null_format), base);
  for (const auto& k : keys) {
    ASSERT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto with_args = [](const char* json) {
    core::Message m = core::Message::assistant("");
    m.tool_calls = {{"1", "f", core::Json::parse(json)}};
    return llm_cache_key("m", {m}, {});
  };
  EXPECT_EQ(with_args(R"({"b":1,"a":2})"), with_args(R"({"a":2,"b":1})"));
}

TEST(Keys, ManyEmbeddingKeysAtOnceAreEachKey) {
  std::vector<std::string> texts = {"", "bc", "document 17 abcdefgh", std::string(1010, 'x'), std::string(1011, 'y'),
                                    std::string(5000, 'z'), "\xc3\xa9 \xe2\x9c\x93"};
  for (int i = 0; i < 9; ++i) texts.push_back("t" + std::to_string(i));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::string keys(64 * views.size(), '\0');
  qv::cache::embedding_cache_keys("model-y", views, keys.data());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(keys.substr(64 * i, 64), qv::cache::embedding_cache_key("model-y", texts[i])) << i;
}

// Borrowed text messages key as the messages made of them, across escapes,
// the digest's block and chunk edges, every role and with options set.
TEST(Keys, TextMessagesKeyAsTheirMessages) {
  const std::string clean(3000, 'x');
  const std::vector<std::string> texts = {
      "", "hi", "tab\tq\"\\ \x01\x1f\x7f \xc3\xa9 \xe2\x9c\x93", std::string(63, 'a'), std::string(64, 'b'),
      std::string(1023, 'c'), std::string(1024, 'd'), std::string(1025, 'e'), clean + "\"" + clean,
      std::string("nul\0inside", 11)};
  const core::Role roles[] = {core::Role::System, core::Role::User, core::Role::Assistant, core::Role::Tool};
  core::ChatOptions set;
  set.temperature = 0.7f;
  set.max_tokens = 12;
  set.response_format = core::Json::parse(R"({"type":"json_object","b":[1e16,0.5]})");
  std::set<std::string> seen;
  for (const core::ChatOptions& options : {core::ChatOptions{}, set}) {
    for (std::size_t n : {0u, 1u, 2u, 7u}) {
      std::vector<core::Message> messages;
      std::vector<qv::cache::TextMessage> borrowed;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& text = texts[(i * 3 + n) % texts.size()];
        messages.push_back(core::Message::of(roles[(i + n) % 4], text));
        borrowed.push_back({roles[(i + n) % 4], text});
      }
      const std::string key = llm_cache_key("model-x", borrowed, options);
      EXPECT_EQ(key, llm_cache_key("model-x", messages, options)) << n;
      seen.insert(key);
    }
    for (const std::string& text : texts) {
      const std::vector<qv::cache::TextMessage> one = {{core::Role::User, text}};
      EXPECT_EQ(llm_cache_key("m", one, options), llm_cache_key("m", {core::Message::user(text)}, options));
    }
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
