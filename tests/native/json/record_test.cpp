// Record readers over text and over parsed values: the standard error texts,
// where positions land, tagged unions, positional forms, unknown keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sample_records.hpp"

namespace json = qv::json;

namespace {

struct Case {
  const char* input;
  const char* expected;
};

std::string run(const std::function<std::string()>& fn) {
  try {
    return "OK " + fn();
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
}

// Reads the whole text with `read`, requiring nothing after the value.
template <class F>
std::string from_text(std::string_view text, F read) {
  return run([&] {
    json::TextReader r(text);
    std::string out = read(r);
    r.finish();
    return out;
  });
}

template <class F>
std::string from_value(std::string_view text, F read) {
  const json::Value v = json::parse(text);
  return run([&] {
    json::ValueReader r(v);
    return read(r);
  });
}

std::string message(json::Reader& r) { return sample::describe(sample::read_message(r)); }
std::string parts(json::Reader& r) { return std::to_string(sample::read_parts(r).size()); }
std::string state(json::Reader& r) { return std::to_string(sample::read_state(r).iterations); }
std::string synth(json::Reader& r) { return std::to_string(sample::read_synth_batch(r).size()); }
std::string u32(json::Reader& r) { return std::to_string(r.u32()); }

TEST(RecordText, Message) {
  const Case cases[] = {
      {"{}", "ERR missing field `role` at line 1 column 2"},
      {"{\"role\":\"user\"}", "ERR missing field `content` at line 1 column 15"},
      {"{\"role\":\"user\",\"content\":\"hi\"}", "ERR invalid type: string \"hi\", expected a sequence at line 1 column 29"},
      {"{\"role\":\"human\",\"content\":[]}", "ERR unknown variant `human`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 15"},
      {"{\"content\":[],\"role\":\"tool\",\"cache\":false,\"extra\":{\"a\":[1,2]}}", "OK {\"role\":\"tool\",\"content\":[],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\"}]}", "ERR missing field `source` at line 1 column 43"},
      {"{\"role\":\"user\",\"content\":[{\"text\":\"a\",\"type\":\"text\",\"source\":{\"kind\":\"url\",\"url\":\"u\"}}]}", "OK {\"role\":\"user\",\"content\":[{\"text\":\"a\"}],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[],\"tool_call_id\":null}", "OK {\"role\":\"user\",\"content\":[],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[],\"tool_calls\":[{\"id\":\"c\",\"name\":\"n\"}]}", "ERR missing field `arguments` at line 1 column 63"},
      {"{\"role\":\"user\",\"content\":[],\"tool_calls\":[{\"id\":\"c\",\"name\":\"n\",\"arguments\":null}]}", "OK {\"role\":\"user\",\"content\":[],\"tool_calls\":[[\"c\",\"n\",null]],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[]} {}", "ERR trailing characters at line 1 column 30"},
      {"{\"role\":\"user\",\"role\":\"user\",\"content\":[]}", "ERR duplicate field `role` at line 1 column 21"},
      {"{\"role\" : \"user\" , \"role\" : 1}", "ERR duplicate field `role` at line 1 column 26"},
      {"{\"role\":5,\"content\":[]}", "ERR expected value at line 1 column 9"},
      {"{\"role\":null,\"content\":[]}", "ERR expected value at line 1 column 9"},
      {"{\"role\":[],\"content\":[]}", "ERR expected value at line 1 column 9"},
      {"{\"role\":{\"user\":null},\"content\":[]}", "OK {\"role\":\"user\",\"content\":[],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":{\"user\":1},\"content\":[]}", "ERR invalid type: integer `1`, expected unit at line 1 column 17"},
      {"{\"role\":{\"user\":null,\"x\":1},\"content\":[]}", "ERR expected value at line 1 column 20"},
      {"{\"role\":{\"bad\":null},\"content\":[]}", "ERR unknown variant `bad`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 14"},
      {"\"x\"", "ERR invalid type: string \"x\", expected struct Message at line 1 column 3"},
      {"5", "ERR invalid type: integer `5`, expected struct Message at line 1 column 1"},
      {"null", "ERR invalid type: null, expected struct Message at line 1 column 4"},
      {"[\"user\",[]]", "ERR invalid type: sequence, expected struct Message at line 1 column 0"},
      {"[]", "ERR invalid type: sequence, expected struct Message at line 1 column 0"},
      {"{\"role\":\"user\",\"content\":{}}", "ERR invalid type: map, expected a sequence at line 1 column 25"},
      {"{\"role\":\"user\",\"content\":[1]}", "ERR invalid type: integer `1`, expected internally tagged enum ContentPart at line 1 column 27"},
      {"{\"role\":\"user\",\"content\":[\"x\"]}", "ERR invalid type: string \"x\", expected internally tagged enum ContentPart at line 1 column 29"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\"}, {\"type\":\"text\",\"text\":\"b\"}]}", "ERR missing field `text` at line 1 column 43"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\"}, {\"type\":\"video\"}]}", "ERR unknown variant `video`, expected `text` or `image` at line 1 column 69"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"type\":\"text\"}]}", "ERR duplicate field `type` at line 1 column 47"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\",\"text\":\"b\"}]}", "ERR duplicate field `text` at line 1 column 64"},
      {"{\"role\":\"user\",\"content\":[{\"type\":5}]}", "ERR invalid type: integer `5`, expected variant identifier at line 1 column 35"},
      {"{\"role\":\"user\",\"content\":[{\"type\":null}]}", "ERR invalid type: null, expected variant identifier at line 1 column 38"},
      {"{\"role\":\"user\",\"content\":[{\"type\":0,\"text\":\"a\"}]}", "ERR invalid type: integer `0`, expected variant identifier at line 1 column 35"},
      {"{\"role\":\"user\",\"content\":[[]]}", "ERR invalid length 0, expected internally tagged enum ContentPart at line 1 column 28"},
      {"{\"role\":\"user\",\"content\":[[\"text\",\"a\"]]}", "OK {\"role\":\"user\",\"content\":[{\"text\":\"a\"}],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[[\"text\"]]}", "ERR invalid length 0, expected struct variant ContentPart::Text with 1 element at line 1 column 35"},
      {"{\"role\":\"user\",\"content\":[[\"text\",\"a\",\"b\"]]}", "ERR invalid length 2, expected 1 element in sequence at line 1 column 43"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":\"url\"}}]}", "ERR missing field `url` at line 1 column 67"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":\"url\",\"url\":\"a\",\"url\":\"b\"}}]}", "ERR duplicate field `url` at line 1 column 87"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":\"ftp\"}}]}", "ERR unknown variant `ftp`, expected `url` or `base64` at line 1 column 67"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":\"x\"}]}", "ERR invalid type: string \"x\", expected internally tagged enum ImageSource at line 1 column 56"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":\"base64\",\"media_type\":\"m\"}}]}", "ERR missing field `data` at line 1 column 87"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":\"url\",\"url\":\"u\",\"media_type\":\"m\"}}]}", "OK {\"role\":\"user\",\"content\":[{\"url\":\"u\"}],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":5}]}", "ERR invalid type: integer `5`, expected a string at line 1 column 51"},
      {"{\"role\":\"user\",\"content\":[],\"cache\":1}", "ERR invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {"{\"role\":\"user\",\"content\":[],\"name\":1.5}", "ERR invalid type: floating point `1.5`, expected a string at line 1 column 38"},
      {"{\"role\":\"user\",\"content\":[],\"name\":\"\"}", "OK {\"role\":\"user\",\"content\":[],\"tool_calls\":[],\"name\":\"\",\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[],\"tool_calls\":\"x\"}", "ERR invalid type: string \"x\", expected a sequence at line 1 column 44"},
      {"{\"role\":\"user\",\"content\":[],\"tool_calls\":[5]}", "ERR invalid type: integer `5`, expected struct ToolCall at line 1 column 43"},
      {"{\"role\":\"user\",\"content\":[],\"tool_calls\":[{\"id\":1}]}", "ERR invalid type: integer `1`, expected a string at line 1 column 49"},
      {"{\"role\":\"user\",\"content\":[],\"x\":[1,]}", "ERR expected value at line 1 column 36"},
      {"{\"role\":\"user\",\"content\":[],\"x\":\"\\ud800\"}", "OK {\"role\":\"user\",\"content\":[],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[],\"x\":\"a\x01""\"}", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 34"},
      {"{\"role\":\"user\",\"content\":[],\"x\":1e999}", "OK {\"role\":\"user\",\"content\":[],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[],\"name\":\"a\\\"b\\n\\u00e9\\u0301\\u200b\"\n,\"name\":\"x\"}", "ERR duplicate field `name` at line 2 column 7"},
      {"{\"role\":\"user\",\"content\":[],\"name\":\"\\u00e9\",\"cache\":\"\\n\\t\\u001b\\u0000\\u00a0 \\u2028\"}", "ERR invalid type: string \"\\n\\t\\u{1b}\\0\\u{a0} \\u{2028}\", expected a boolean at line 1 column 83"},
      {"{\"role\":\"user\",\"content\":[],\"cache\":-5}", "ERR invalid type: integer `-5`, expected a boolean at line 1 column 38"},
      {"{\"role\":\"user\",\"content\":[],\"cache\":1.0}", "ERR invalid type: floating point `1.0`, expected a boolean at line 1 column 39"},
      {"{\"role\":\"user\",\"content\":[],\"cache\":1e20}", "ERR invalid type: floating point `1e20`, expected a boolean at line 1 column 40"},
      {"{\"role\":\"user\",\"content\":[],\"cache\":12345678901234567890123}", "ERR invalid type: floating point `1.2345678901234568e22`, expected a boolean at line 1 column 59"},
      {"{\"role\":\"user\",\"content\":[] , }", "ERR trailing comma at line 1 column 31"},
      {"{\"role\":\"user\",\"content\":[]  x", "ERR expected `,` or `}` at line 1 column 30"},
      {"{\"role\":\"user\"\n ,\n \"content\":[\n{\"type\":\"image\"}\n ,\n {}]\n}", "ERR missing field `source` at line 6 column 1"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{}}]}", "ERR missing field `kind` at line 1 column 55"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":[\"url\",\"u\"]}]}", "OK {\"role\":\"user\",\"content\":[{\"url\":\"u\"}],\"tool_calls\":[],\"cache\":false}"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text(c.input, message), c.expected) << "input: " << c.input;
}

TEST(RecordText, ContentParts) {
  const Case cases[] = {
      {"[]", "OK 0"},
      {"{}", "ERR invalid type: map, expected a sequence at line 1 column 0"},
      {"\"x\"", "ERR invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {"[{\"type\":\"text\",\"text\":\"a\"}]", "OK 1"},
      {"[{}]", "ERR missing field `type` at line 1 column 3"},
      {"[{\"type\":\"text\"}]", "ERR missing field `text` at line 1 column 17"},
      {"[{\"type\":\"text\",\"text\":\"a\"},]", "ERR trailing comma at line 1 column 29"},
      {"[{\"type\":\"text\",\"text\":\"a\"} {}]", "ERR expected `,` or `]` at line 1 column 29"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text(c.input, parts), c.expected) << "input: " << c.input;
}

TEST(RecordText, Unsigned32) {
  const Case cases[] = {
      {"5", "OK 5"},
      {"-1", "ERR invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967296", "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1.5", "ERR invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"\"x\"", "ERR invalid type: string \"x\", expected u32 at line 1 column 3"},
      {"true", "ERR invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"null", "ERR invalid type: null, expected u32 at line 1 column 4"},
      {"[]", "ERR invalid type: sequence, expected u32 at line 1 column 0"},
      {"{}", "ERR invalid type: map, expected u32 at line 1 column 0"},
      {"1e2", "ERR invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"-0", "ERR invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_text(c.input, u32), c.expected) << "input: " << c.input;
}

TEST(RecordText, StateAndPositionalRecords) {
  const Case states[] = {
      {"{}", "OK 0"},
      {"{\"iterations\":1,\"iterations\":2}", "ERR duplicate field `iterations` at line 1 column 28"},
      {"{\"messages\":[],\"messages\":[]}", "ERR duplicate field `messages` at line 1 column 25"},
      {"{\"iterations\":-1}", "ERR invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {"{\"iterations\":\"x\"}", "ERR invalid type: string \"x\", expected u32 at line 1 column 17"},
      {"{\"messages\":{}}", "ERR invalid type: map, expected a sequence at line 1 column 12"},
      {"[]", "ERR invalid type: sequence, expected struct AgentState at line 1 column 0"},
      {"[[],1]", "ERR invalid type: sequence, expected struct AgentState at line 1 column 0"},
  };
  for (const Case& c : states) EXPECT_EQ(from_text(c.input, state), c.expected) << "input: " << c.input;
  // From text, elements a positional record leaves unread are trailing characters.
  const Case batches[] = {
      {"{\"cases\":[[\"q\",\"a\",\"x\"]]}", "ERR trailing characters at line 1 column 20"},
      {"{\"cases\":[[]]}", "ERR invalid length 0, expected struct SynthCase with 2 elements at line 1 column 12"},
      {"[[],[]]", "ERR trailing characters at line 1 column 5"},
      {"{\"cases\":[{\"input\":\"q\",\"expected\":5}]}", "ERR invalid type: integer `5`, expected a string at line 1 column 35"},
  };
  for (const Case& c : batches) EXPECT_EQ(from_text(c.input, synth), c.expected) << "input: " << c.input;
}

TEST(RecordText, NestingLimits) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A skipped value may nest without limit ...
  EXPECT_EQ(from_text("{\"role\":\"user\",\"content\":[],\"x\":" + deep + "}", message),
            "OK {\"role\":\"user\",\"content\":[],\"tool_calls\":[],\"cache\":false}");
  // ... but a buffered part counts every level, its own included.
  const std::string in_part = "[{\"type\":\"text\",\"text\":\"a\",\"x\":" + std::string(130, '[') +
                              std::string(130, ']') + "}]";
  EXPECT_EQ(from_text(in_part, parts), "ERR recursion limit exceeded at line 1 column 157");
  const std::string in_array = std::string(130, '[') + std::string(130, ']');
  EXPECT_EQ(from_text(in_array, parts), "ERR invalid type: sequence, expected variant identifier at line 1 column 2");
  // Tool-call arguments are whole values under the same limit.
  auto call_with_depth = [](int n) {
    return "{\"role\":\"user\",\"content\":[],\"tool_calls\":[{\"id\":\"c\",\"name\":\"n\",\"arguments\":" +
           std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']') + "}]}";
  };
  EXPECT_EQ(from_text(call_with_depth(124), message).substr(0, 2), "OK");  // 3 enclosing levels + 124 = 127
  EXPECT_EQ(from_text(call_with_depth(125), message).substr(0, 24), "ERR recursion limit exce");
}

TEST(RecordValue, SynthBatch) {
  const Case cases[] = {
      {"{\"cases\":[{\"input\":\"q\"}]}", "OK 1"},
      {"{\"cases\":[{\"input\":\"q\",\"expected\":null,\"note\":1}]}", "OK 1"},
      {"{}", "OK 0"},
      {"[]", "OK 0"},
      {"{\"cases\":{}}", "ERR invalid type: map, expected a sequence"},
      {"{\"cases\":null}", "ERR invalid type: null, expected a sequence"},
      {"\"x\"", "ERR invalid type: string \"x\", expected struct SynthBatch"},
      {"{\"cases\":[{\"expected\":\"a\"}]}", "ERR missing field `input`"},
      {"{\"cases\":[{\"input\":1}]}", "ERR invalid type: integer `1`, expected a string"},
      {"{\"cases\":[[\"q\",\"a\"]]}", "OK 1"},
      {"{\"cases\":[[]]}", "ERR invalid length 0, expected struct SynthCase with 2 elements"},
      {"{\"cases\":[[\"q\",\"a\",\"x\"]]}", "ERR invalid length 3, expected fewer elements in array"},
      {"[[],[]]", "ERR invalid length 2, expected fewer elements in array"},
      {"[[]]", "OK 0"},
      {"[[[\"q\"]]]", "OK 1"},
      {"{\"cases\":[{\"input\":null}]}", "ERR invalid type: null, expected a string"},
      {"{\"cases\":[{\"input\":\"q\",\"expected\":[]}]}", "ERR invalid type: sequence, expected a string"},
      {"5", "ERR invalid type: integer `5`, expected struct SynthBatch"},
      {"null", "ERR invalid type: null, expected struct SynthBatch"},
      {"{\"cases\":[{\"input\":-3}]}", "ERR invalid type: integer `-3`, expected a string"},
      {"{\"cases\":[{\"input\":2.5}]}", "ERR invalid type: floating point `2.5`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value(c.input, synth), c.expected) << "input: " << c.input;
}

TEST(RecordValue, State) {
  const Case cases[] = {
      {"{}", "OK 0"},
      {"{\"iterations\":-1}", "ERR invalid value: integer `-1`, expected u32"},
      {"{\"iterations\":1.5}", "ERR invalid type: floating point `1.5`, expected u32"},
      {"{\"iterations\":4294967296}", "ERR invalid value: integer `4294967296`, expected u32"},
      {"{\"messages\":[{\"role\":5,\"content\":[]}]}", "ERR invalid type: integer `5`, expected string or map"},
      {"{\"messages\":[{\"role\":{\"user\":null},\"content\":[]}]}", "OK 0"},
      {"{\"messages\":[{\"role\":{\"user\":null,\"x\":null},\"content\":[]}]}", "ERR invalid value: map, expected map with a single key"},
      {"{\"messages\":[{\"role\":{},\"content\":[]}]}", "ERR invalid value: map, expected map with a single key"},
      {"{\"messages\":[{\"role\":{\"user\":5},\"content\":[]}]}", "ERR invalid type: integer `5`, expected unit"},
      {"[[],5]", "ERR invalid type: sequence, expected struct AgentState"},
      {"[[],5,6]", "ERR invalid type: sequence, expected struct AgentState"},
      {"[]", "ERR invalid type: sequence, expected struct AgentState"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value(c.input, state), c.expected) << "input: " << c.input;
}

TEST(RecordValue, Message) {
  const Case cases[] = {
      {"{\"role\":\"user\",\"content\":[{\"type\":0,\"text\":\"a\"}]}", "ERR invalid type: integer `0`, expected variant identifier"},
      {"{\"role\":\"user\",\"content\":[{\"type\":7,\"text\":\"a\"}]}", "ERR invalid type: integer `7`, expected variant identifier"},
      {"{\"role\":\"user\",\"content\":[[\"text\",\"a\"]]}", "OK {\"role\":\"user\",\"content\":[{\"text\":\"a\"}],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[[\"text\",\"a\",\"b\"]]}", "ERR invalid length 2, expected 1 element in sequence"},
      {"{\"role\":\"user\",\"content\":[[\"text\"]]}", "ERR invalid length 0, expected struct variant ContentPart::Text with 1 element"},
      {"{\"role\":\"user\",\"content\":[[]]}", "ERR invalid length 0, expected internally tagged enum ContentPart"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":[\"url\",\"u\"]}]}", "OK {\"role\":\"user\",\"content\":[{\"url\":\"u\"}],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":1,\"media_type\":\"m\",\"data\":\"d\"}}]}", "OK {\"role\":\"user\",\"content\":[{\"media_type\":\"m\",\"data\":\"d\"}],\"tool_calls\":[],\"cache\":false}"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":\"url\",\"url\":5}}]}", "ERR invalid type: integer `5`, expected a string"},
      {"{\"role\":[\"user\"],\"content\":[]}", "ERR invalid type: sequence, expected string or map"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":null}]}", "ERR invalid type: null, expected a string"},
      {"{\"role\":\"user\",\"content\":[],\"tool_calls\":[[\"i\",\"n\",{\"a\":1}]]}", "ERR invalid type: sequence, expected struct ToolCall"},
      {"{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],\"role\":\"user\",\"tool_calls\":[{\"arguments\":{\"q\":[1,2.5]},\"id\":\"c\",\"name\":\"s\"}]}",
       "OK {\"role\":\"user\",\"content\":[{\"text\":\"hi\"}],\"tool_calls\":[[\"c\",\"s\",{\"q\":[1,2.5]}]],\"cache\":false}"},
      {"{\"role\":\"tool\",\"content\":[{\"type\":\"image\",\"source\":{\"kind\":\"base64\",\"data\":\"d\",\"media_type\":\"m\"}}],\"name\":null,\"cache\":true}",
       "OK {\"role\":\"tool\",\"content\":[{\"media_type\":\"m\",\"data\":\"d\"}],\"tool_calls\":[],\"cache\":true}"},
      {"{\"role\":\"user\",\"content\":[{\"type\":\"text\"}]}", "ERR missing field `text`"},
      {"{\"role\":\"user\"}", "ERR missing field `content`"},
      {"{\"role\":\"person\",\"content\":[]}",
       "ERR unknown variant `person`, expected one of `system`, `user`, `assistant`, `tool`"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_value(c.input, message), c.expected) << "input: " << c.input;
}

TEST(Toolkit, TopLevelCustomErrorsKeepNoPosition) {
  // A tagged value read on its own: the variant's errors arise after the value
  // is done, with no enclosing record to place them.
  EXPECT_EQ(from_text("{\"type\":\"image\"}", [](json::Reader& r) {
              sample::read_part(r);
              return std::string();
            }),
            "ERR missing field `source`");
}

TEST(Toolkit, FixPlacesCallerChecksAfterTheValue) {
  json::TextReader r("{\"n\": 42 , \"m\":1}");
  std::string err;
  try {
    r.record("struct X", [&](json::MapAccess& m) {
      while (auto k = m.next_key()) {
        const std::uint64_t n = r.u64();
        if (n == 42) throw r.fix(json::invalid_value(json::describe_unsigned(n), "an odd number"));
      }
    });
  } catch (const json::JsonError& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "invalid value: integer `42`, expected an odd number at line 1 column 8");
}

TEST(Toolkit, UnreadValuesAreSkipped) {
  json::TextReader r("{\"a\":{\"deep\":[1,{\"x\":null}]},\"b\":[1,2,3],\"c\":\"kept\"}");
  std::string c;
  r.record("struct X", [&](json::MapAccess& m) {
    while (auto k = m.next_key()) {
      if (*k == "b") {
        // Elements taken but not read are skipped by the next call.
        r.seq("a sequence", [&](json::SeqAccess& q) {
          while (q.next()) {
          }
        });
      } else if (*k == "c") {
        c = r.string();
      }
    }
  });
  EXPECT_EQ(c, "kept");
  // Elements never taken make the sequence fail.
  json::TextReader short_read("[1,2]");
  EXPECT_THROW(short_read.seq("a sequence", [&](json::SeqAccess& q) { q.next(); }), json::JsonError);
}

TEST(Toolkit, PeekAndKinds) {
  json::TextReader r("[null, true, -1, \"s\", [], {}]");
  std::vector<json::Kind> kinds;
  r.seq("a sequence", [&](json::SeqAccess& q) {
    while (q.next()) {
      kinds.push_back(r.peek());
      r.skip();
    }
  });
  const std::vector<json::Kind> want{json::Kind::Null,   json::Kind::Bool,  json::Kind::Number,
                                     json::Kind::String, json::Kind::Array, json::Kind::Object};
  EXPECT_EQ(kinds, want);
  json::Value v = json::parse("{\"a\":1.5}");
  json::ValueReader vr(v);
  EXPECT_EQ(vr.peek(), json::Kind::Object);
}

TEST(Toolkit, ValueFormOfTaggedRestKeepsOtherMembers) {
  // A variant reading its remaining members as one value sees neither the tag
  // nor, for the array form, the tag element.
  const json::Value obj = json::parse("{\"kind\":\"raw\",\"b\":2,\"a\":1}");
  json::ValueReader r(obj);
  json::Value rest;
  r.tagged("kind", {"raw"}, "internally tagged enum X", [&](std::size_t, json::Reader& c) { rest = c.value(); });
  EXPECT_EQ(json::dump_compact(rest), "{\"a\":1,\"b\":2}");

  json::TextReader t("[\"raw\",1,2]");
  t.tagged("kind", {"raw"}, "internally tagged enum X", [&](std::size_t, json::Reader& c) { rest = c.value(); });
  EXPECT_EQ(json::dump_compact(rest), "[1,2]");
}

TEST(Toolkit, IntegerRanges) {
  auto signed_in = [](std::string_view text) {
    return from_text(text, [](json::Reader& r) { return std::to_string(r.signed_int(-5, 5, "i8-ish")); });
  };
  EXPECT_EQ(signed_in("-5"), "OK -5");
  EXPECT_EQ(signed_in("6"), "ERR invalid value: integer `6`, expected i8-ish at line 1 column 1");
  EXPECT_EQ(signed_in("-6"), "ERR invalid value: integer `-6`, expected i8-ish at line 1 column 2");
  EXPECT_EQ(signed_in("18446744073709551615"),
            "ERR invalid value: integer `18446744073709551615`, expected i8-ish at line 1 column 20");
  const json::Value v = json::parse("[3,-2,0.5]");
  json::ValueReader r(v);
  std::vector<double> got;
  r.seq("a sequence", [&](json::SeqAccess& q) {
    while (q.next()) got.push_back(r.f64());
  });
  EXPECT_EQ(got, (std::vector<double>{3, -2, 0.5}));
}

TEST(Toolkit, StandardTexts) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(json::one_of(one), "`a`");
  EXPECT_EQ(json::one_of(two), "`a` or `b`");
  EXPECT_EQ(json::one_of(three), "one of `a`, `b`, `c`");
  EXPECT_STREQ(json::unknown_variant("x", {}).what(), "unknown variant `x`, there are no variants");
  EXPECT_STREQ(json::unknown_field("x", {"a", "b"}).what(), "unknown field `x`, expected `a` or `b`");
  EXPECT_STREQ(json::unknown_field("x", {}).what(), "unknown field `x`, there are no fields");
  EXPECT_STREQ(json::invalid_length(3, "fewer elements in array").what(),
               "invalid length 3, expected fewer elements in array");
  EXPECT_STREQ(json::invalid_type_of(json::parse("{}"), "a string").what(), "invalid type: map, expected a string");
  EXPECT_EQ(json::describe_unexpected(json::parse("\"a\\\"b\\\\\"")), "string \"a\\\"b\\\\\"");
  EXPECT_EQ(json::describe_unexpected(json::Value(1.0)), "floating point `1.0`");
  EXPECT_EQ(json::describe_unexpected(json::Value(false)), "boolean `false`");
  EXPECT_EQ(json::describe_unexpected(json::parse("[]")), "sequence");
  EXPECT_EQ(json::describe_string("e\xcc\x81 \xe2\x80\x8b"), "string \"e\\u{301} \\u{200b}\"");
}

TEST(Toolkit, FieldSet) {
  json::FieldSet f{"a", "b"};
  EXPECT_EQ(f.claim("b"), 1u);
  EXPECT_EQ(f.claim("zz"), json::FieldSet::npos);
  EXPECT_THROW(f.claim("b"), json::JsonError);
  EXPECT_NO_THROW(f.require(1));
  try {
    f.require(0);
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_STREQ(e.what(), "missing field `a`");
  }
}

}  // namespace
