#include <gtest/gtest.h>

#include "graph/json_state.hpp"
#include "json/value.hpp"
#include "rt/runtime.hpp"

#include <fmt/format.h>

namespace qv::graph {
namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(MergeJsonStateTest, Table) {
  struct Case {
    const char* state;
    const char* update;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({"xs":[1,2]})", R"({"xs":[3]})", R"({"xs":[1,2,3]})"},
      {R"({"xs":[1,2]})", R"({"xs":[]})", R"({"xs":[1,2]})"},
      {R"({"xs":[1,2]})", R"({"xs":[2]})", R"({"xs":[1,2,2]})"},
      {R"({"xs":[1]})", R"({"xs":5})", R"({"xs":5})"},
      {R"({"x":5})", R"({"x":[1]})", R"({"x":[1]})"},
      {R"({})", R"({"xs":[1]})", R"({"xs":[1]})"},
      {R"({"cfg":{"a":1,"b":2}})", R"({"cfg":{"a":3}})", R"({"cfg":{"a":3}})"},
      {R"({"m":{"xs":[1]}})", R"({"m":{"xs":[2]}})", R"({"m":{"xs":[2]}})"},
      {R"({"a":1})", R"([1])", R"({"a":1})"},
      {R"({"a":1})", R"("s")", R"({"a":1})"},
      {R"({"a":1})", R"(3)", R"({"a":1})"},
      {R"({"a":1})", R"(true)", R"({"a":1})"},
      {R"({"a":1})", R"(null)", R"({"a":1})"},
      {R"([1])", R"({"a":1})", R"([1])"},
      {R"({"a":1})", R"({"a":1.0})", R"({"a":1.0})"},
  };
  for (const auto& c : cases) {
    const Json got = merge_json_state(Json::parse(c.state), Json::parse(c.update)).to_json();
    EXPECT_TRUE(json::equal(got, Json::parse(c.expected))) << c.state << " + " << c.update << " = " << got.dump();
  }
  const Json ordered = merge_json_state(Json::parse(R"({"a":0})"), Json::parse(R"({"b":1,"A":2})")).to_json();
  EXPECT_EQ(ordered.dump(), R"({"A":2,"a":0,"b":1})");
}

// Lists cross chunk boundaries as they grow; every version keeps its items
// and encodes as its JSON form does.
TEST(JsonStateTest, VersionsShareButNeverChange) {
  for (std::size_t batch : {1u, 3u, 64u, 65u, 130u}) {
    JsonState state(Json{{"xs", Json::array()}, {"n", 0}});
    std::vector<JsonState> versions;
    Json expected = Json::array();
    for (std::size_t k = 0; k < 5; ++k) {
      Json add = Json::array();
      for (std::size_t i = 0; i < batch; ++i) add.push_back(fmt::format("{}-{}", k, i));
      versions.push_back(state);
      state = merge_json_state(state, Json{{"xs", add}, {"n", k + 1}});
      for (const auto& a : add) expected.push_back(a);
      const Json want{{"xs", expected}, {"n", k + 1}};
      EXPECT_TRUE(json::equal(state.to_json(), want)) << batch << " " << k;
      EXPECT_EQ(state.encode(), encode_json_state(want)) << batch << " " << k;
    }
    for (std::size_t k = 0; k < versions.size(); ++k) {
      const Json all = versions[k].to_json();
      const Json& xs = all["xs"];
      EXPECT_EQ(xs.size(), k * batch);
      if (!xs.empty()) EXPECT_EQ(xs.back(), fmt::format("{}-{}", k - 1, batch - 1));
    }
  }
}

TEST(JsonStateTest, NonObjectStatesAreHeldWhole) {
  for (const char* text : {"[1,2]", "\"s\"", "3", "null"}) {
    const JsonState state = merge_json_state(JsonState(Json::parse(text)), Json{{"a", 1}});
    EXPECT_FALSE(state.is_object());
    EXPECT_EQ(state.to_json().dump(), text);
    EXPECT_EQ(state.encode(), encode_json_state(Json::parse(text)));
  }
}

TEST(JsonStateCodecTest, GoldenBytes) {
  struct Case {
    Json value;
    const char* bytes;
  };
  const std::vector<Case> cases = {
      {Json::parse(R"({"a":1})"), "81a16101"},
      {Json::parse(R"({"a":[1,-1,0.5]})"), "81a1619301ffcb3fe0000000000000"},
      {Json::parse(R"({"n":300,"s":"hi"})"), "82a16ecd012ca173a26869"},
      {Json(-32), "e0"},
      {Json(-33), "d0df"},
      {Json(127), "7f"},
      {Json(128), "cc80"},
      {Json(std::int64_t{128}), "cc80"},  // a signed zero-or-more value takes the unsigned form
      {Json(65536), "ce00010000"},
      {Json(-129), "d1ff7f"},
      {Json(-32769), "d2ffff7fff"},
      {Json(std::int64_t{-2147483649}), "d3ffffffff7fffffff"},
      {Json(std::uint64_t{4294967296}), "cf0000000100000000"},
      {Json::parse(R"({"big":18446744073709551615,"f":1.0,"min":-9223372036854775808})"),
       "83a3626967cfffffffffffffffffa166cb3ff0000000000000a36d696ed38000000000000000"},
      {Json::parse(R"({"s":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","e":{},"l":[null,true,false]})"),
       "83a16580a16c93c0c3c2a173d9207878787878787878787878787878787878787878787878787878787878787878"},
      {Json::parse(R"({"xs":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"),
       "81a27873dc0010000102030405060708090a0b0c0d0e0f"},
      {Json::parse("{\"k\":\"\xC3\xA9\"}"), "81a16ba2c3a9"},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode_json_state(c.value);
    EXPECT_EQ(hex(bytes), c.bytes) << c.value.dump();
    EXPECT_TRUE(json::equal(decode_json_state(bytes), c.value)) << c.value.dump();
  }
}

TEST(JsonStateCodecTest, NumberKindsSurvive) {
  const Json state = Json::parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.0})");
  const Json back = decode_json_state(encode_json_state(state));
  EXPECT_TRUE(back["u"].is_number_unsigned());
  EXPECT_EQ(back["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(back["i"].is_number_integer() && !back["i"].is_number_unsigned());
  EXPECT_EQ(back["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(back["f"].is_number_float());
}

// {"k": [[...]]} with `levels` containers in all, the object counted first.
Json nested(int levels) {
  Json v = Json::array();
  for (int i = 2; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return Json{{"k", std::move(v)}};
}

TEST(JsonStateCodecTest, DecodeDepthLimit) {
  const std::string ok = encode_json_state(nested(1023));
  EXPECT_NO_THROW(decode_json_state(ok));
  const std::string deep = encode_json_state(nested(1024));
  try {
    decode_json_state(deep);
    ADD_FAILURE() << "1024 levels decoded";
  } catch (const GraphError& e) {
    EXPECT_EQ(e.kind(), GraphErrorKind::MsgpackDecode);
  }
}

TEST(JsonStateCodecTest, DecodeRejectsBinExtAndNonStringKeys) {
  for (const char* bytes : {"c40161", "d40100", "810101", "c1", "92"}) {
    try {
      decode_json_state(unhex(bytes));
      ADD_FAILURE() << bytes << " decoded";
    } catch (const GraphError& e) {
      EXPECT_EQ(e.kind(), GraphErrorKind::MsgpackDecode) << bytes;
      EXPECT_EQ(std::string(e.what()).rfind("msgpack-decode: ", 0), 0u) << e.what();
    }
  }
}

TEST(StateHistoryTest, OrderedByStepAndDecoded) {
  auto store = std::make_shared<InMemoryCheckpointer>();
  auto put = [&](std::uint64_t step, Json state, std::optional<PendingInterrupt> pi = std::nullopt) {
    Checkpoint c;
    c.thread_id = "t";
    c.step = step;
    c.state = encode_json_state(state);
    c.next_nodes = {"n" + std::to_string(step)};
    c.pending_sends = {PendingSend{"w", Json{{"i", 1}}}};
    c.pending_interrupt = std::move(pi);
    c.ts_ms = 1000 + step;
    rt::block_on(store->put(std::move(c)));
  };
  put(1, {{"v", "1a"}});
  put(2, {{"v", "2a"}});
  put(3, {{"v", "3"}}, PendingInterrupt{"x", nullptr});
  put(1, {{"v", "1b"}});
  put(2, {{"v", "2b"}});
  const auto history = rt::block_on(load_state_history(store, "t"));
  std::vector<std::string> seen;
  for (const auto& h : history) seen.push_back(h.state["v"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"1a", "1b", "2a", "2b", "3"}));
  EXPECT_EQ(history[4].pending_interrupt, (PendingInterrupt{"x", nullptr}));
  EXPECT_FALSE(history[0].pending_interrupt.has_value());
  EXPECT_EQ(history[0].next_nodes, (std::vector<std::string>{"n1"}));
  EXPECT_EQ(history[0].ts_ms, 1001u);
  EXPECT_EQ(history[0].thread_id, "t");
  EXPECT_TRUE(rt::block_on(load_state_history(store, "empty")).empty());
}

TEST(StateHistoryTest, UndecodableStateFails) {
  auto store = std::make_shared<InMemoryCheckpointer>();
  Checkpoint good;
  good.thread_id = "t";
  good.step = 1;
  good.state = encode_json_state(Json::object());
  Checkpoint bad = good;
  bad.step = 2;
  bad.state = unhex("c1");
  rt::block_on(store->put(good));
  rt::block_on(store->put(bad));
  try {
    rt::block_on(load_state_history(store, "t"));
    ADD_FAILURE() << "decoded";
  } catch (const GraphError& e) {
    EXPECT_EQ(e.kind(), GraphErrorKind::CheckpointError);
    EXPECT_EQ(std::string(e.what()).rfind("checkpoint error: decode state: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace qv::graph
