#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

#include "core/model.hpp"
#include "graph/agent_state.hpp"
#include "graph/checkpoint_delta.hpp"
#include "graph/json_state.hpp"

namespace qv::graph {
namespace {

using nlohmann::json;

delta::Shaped shaped(const json& state) { return delta::shape(encode_json_state(state)); }

std::string roundtrip(const json& before, const json& after) {
  delta::Shaped base = shaped(before);
  delta::Shaped next = shaped(after);
  std::optional<std::string> change = delta::encode(base, next);
  if (!change) return {};
  EXPECT_EQ(delta::apply(base, *change).bytes, next.bytes);
  return *change;
}

json messages(int n, std::size_t size = 1000) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back(std::string(size, static_cast<char>('a' + i % 26)));
  return list;
}

// The outline of `next` after `prev`, assembled again from what the lists
// hold once the writes are in: the bytes come back; returns the writes.
std::vector<std::string> outline_writes(const delta::Shaped* prev, const std::vector<delta::ListRef>* prev_refs,
                                        std::map<std::int64_t, std::vector<std::string>>& lists,
                                        const delta::Shaped& next, std::int64_t& next_list,
                                        std::vector<delta::ListRef>& refs) {
  std::vector<delta::ValueWrite> writes;
  const delta::Outline o = delta::outline(prev, prev_refs, next, next_list, writes);
  std::vector<std::string> written;
  for (const auto& w : writes) {
    auto& list = lists[w.list];
    if (list.size() <= w.pos) list.resize(w.pos + 1);
    list[w.pos] = std::string(w.bytes);
    written.emplace_back(w.bytes);
  }
  const delta::Outline back = delta::decode_outline(delta::encode_outline(o));
  std::vector<std::vector<std::string_view>> parts;
  for (const auto& r : back.refs) {
    parts.emplace_back();
    for (std::uint64_t k = 0; k < r.count; ++k) parts.back().push_back(lists[r.list][k]);
  }
  EXPECT_EQ(delta::assemble(back, parts), next.bytes);
  refs = o.refs;
  return written;
}

TEST(CheckpointOutline, ValuesAreWrittenOnce) {
  std::map<std::int64_t, std::vector<std::string>> lists;
  std::int64_t next_list = 1;
  std::vector<delta::ListRef> refs, after_refs;
  const std::string note(100, 'x');
  const delta::Shaped first = shaped({{"messages", messages(3)}, {"n", 3u}, {"note", note}});
  EXPECT_EQ(outline_writes(nullptr, nullptr, lists, first, next_list, refs).size(), 4u);
  const delta::Shaped second = shaped({{"messages", messages(5)}, {"n", 5u}, {"note", note}});
  const auto written = outline_writes(&first, &refs, lists, second, next_list, after_refs);
  // The two new messages; the note and the three messages stay, the count
  // is kept in the outline.
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(after_refs[0].list, refs[0].list);
  EXPECT_EQ(after_refs[2].list, refs[2].list);
  EXPECT_FALSE(after_refs[1].inlined.empty());
  // A list that did not only grow starts over in a new list.
  const delta::Shaped third = shaped({{"messages", messages(2)}, {"n", 5u}, {"note", note}});
  std::vector<delta::ListRef> third_refs;
  EXPECT_EQ(outline_writes(&second, &after_refs, lists, third, next_list, third_refs).size(), 2u);
  EXPECT_NE(third_refs[0].list, after_refs[0].list);
}

TEST(CheckpointOutline, OtherShapesAndLongHeadersAreKeptWhole) {
  const std::string big = "\xd9\x50" + std::string(80, 'x');
  const std::string half = "\xd9\x28" + std::string(40, 'y');
  struct Case {
    std::string bytes;
    std::size_t writes;  // 1: the whole state as one value
  };
  const std::vector<Case> cases = {
      {big, 1},                                                // no map or array
      {std::string("\xde\x00\x01\xa1k", 5) + big, 1},                          // a map header longer than it need be
      {std::string("\x81\xa1k\xdc\x00\x02", 6) + half + half, 1},              // so for an array entry's header
      {"\x92" + big + big, 2},                                  // an array's entries, one value each
      {"\x92\x01\x91\x02", 0},                                 // small entries stay in the outline
      {std::string("\x81\xa1k\xdc\x00\x01\x01", 7), 0},                        // as they are, headers too
  };
  for (const auto& c : cases) {
    std::map<std::int64_t, std::vector<std::string>> lists;
    std::int64_t next_list = 1;
    std::vector<delta::ListRef> refs;
    const auto written = outline_writes(nullptr, nullptr, lists, delta::shape(c.bytes), next_list, refs);
    EXPECT_EQ(written.size(), c.writes) << c.bytes.size();
    if (c.writes == 1) EXPECT_EQ(written.front(), c.bytes);
  }
}

TEST(CheckpointOutline, BadOutlinesAreRefused) {
  using namespace std::string_literals;
  // Empty, no kind, an unknown kind, two entries for a lone value, a key
  // cut short, a count of entries past the end, bytes after the outline.
  for (const std::string bytes : {""s, "S"s, "S\x03\x00"s, "S\x00\x02\x00\x01\x01\x00\x01\x01"s,
                                  "S\x01\x01\x05\xa1k\x00\x01\x02"s, "S\x01\x09"s,
                                  "S\x02\x01\x01\x01\x00trailing"s, "S\x02\x01\x02\x00"s}) {
    EXPECT_THROW(delta::decode_outline(bytes), std::runtime_error) << bytes.size();
  }
}

TEST(CheckpointDelta, AnAppendedElementCostsItsOwnBytes) {
  const json before = {{"messages", messages(100)}, {"n", 100u}};
  const json after = {{"messages", messages(101)}, {"n", 101u}};
  const std::string change = roundtrip(before, after);
  ASSERT_FALSE(change.empty());
  EXPECT_LT(change.size(), 1100u);
}

TEST(CheckpointDelta, CasesRoundTripOrStoreWhole) {
  const std::vector<std::pair<json, json>> cases = {
      {json::object(), json::object()},
      {{{"a", 1u}}, {{"a", 1u}, {"b", std::string(200, 'x')}}},          // a key added
      {{{"a", std::string(300, 'y')}, {"b", 2u}}, {{"a", std::string(300, 'y')}}},  // a key dropped
      {{{"l", messages(20, 50)}}, {{"l", messages(10, 50)}}},             // an array shrank
      {{{"l", messages(20, 50)}}, {{"l", messages(20, 50)}, {"m", -5}}},
      {{{"l", json::array()}}, {{"l", messages(3, 200)}}},
      {{{"l", messages(15, 100)}}, {{"l", messages(17, 100)}}},           // fixarray to array 16
      {{{"l", messages(65535, 1)}}, {{"l", messages(65536, 1)}}},         // array 16 to array 32
      {json::array({messages(5, 300), 1u}), json::array({messages(6, 300), 2u})},
  };
  for (const auto& [before, after] : cases) roundtrip(before, after);
  // Kinds that differ, or states that are no map or array, are stored whole.
  EXPECT_FALSE(delta::encode(shaped(json::object()), shaped(json::array())));
  EXPECT_FALSE(delta::encode(shaped(json("text")), shaped(json("text2"))));
}

TEST(CheckpointDelta, AgentStatesShareTheirMessages) {
  core::AgentState before;
  for (int i = 0; i < 50; ++i) before.messages.push_back(core::Message::user(std::string(500, 'q')));
  core::AgentState after = before;
  after.messages.push_back(core::Message::assistant("answer"));
  after.iterations = 1;
  delta::Shaped base = delta::shape(encode_agent_state(before));
  delta::Shaped next = delta::shape(encode_agent_state(after));
  auto change = delta::encode(base, next);
  ASSERT_TRUE(change);
  EXPECT_LT(change->size(), 64u);
  EXPECT_EQ(decode_agent_state(delta::apply(base, *change).bytes), after);
}

TEST(CheckpointDelta, AgentStateDecodesWhatItEncodes) {
  core::AgentState s;
  core::Message call = core::Message::assistant("");
  call.tool_calls.push_back(core::ToolCall{"c1", "calc", json{{"x", -1}, {"y", 1.5}}});
  core::Message tool = core::tool_result_message("c1", "42");
  core::Message named = core::Message::user("hi");
  named.name = "ann";
  named.cache = true;
  core::Message image;
  image.content.push_back(core::ContentPart::image(core::ImageSource::url("http://x/y.png")));
  image.content.push_back(core::ContentPart::image(core::ImageSource::base64("image/png", "AAAA")));
  s.messages = {core::Message::system("sys"), named, call, tool, image};
  s.iterations = 7;
  EXPECT_EQ(decode_agent_state(encode_agent_state(s)), s);
  for (const std::string bad : {std::string("\x92\x90\xff", 3), std::string("\x92\x91\x92\xa4user\x90\x05", 11),
                                std::string("\x91\x90", 2), std::string()}) {
    EXPECT_THROW(decode_agent_state(bad), GraphError);
  }
}

TEST(CheckpointDelta, HugeCountsFailAtOnce) {
  EXPECT_THROW(delta::skip_value(std::string("\xdd\xff\xff\xff\xff", 5), 0), std::runtime_error);
  EXPECT_THROW(delta::skip_value(std::string("\xdf\xff\xff\xff\xff\x01", 6), 0), std::runtime_error);
  EXPECT_THROW(delta::skip_value(std::string("\xdb\xff\xff\xff\xff", 5), 0), std::runtime_error);
  delta::Shaped base = shaped(json{{"a", 1u}});
  EXPECT_THROW(delta::apply(base, std::string("D\x01\xff\xff\xff\xff\x0f", 7)), std::runtime_error);
}

// Stored bytes come from a file anyone may have written: mangled changes and
// states must fail cleanly or give some state, never read out of bounds.
TEST(CheckpointDelta, MangledBytesFailCleanly) {
  std::mt19937 rng(7);
  const json before = {{"messages", messages(12, 40)}, {"n", 3u}, {"x", {{"k", json::array({1, 2})}}}};
  const json after = {{"messages", messages(14, 40)}, {"n", 4u}, {"x", {{"k", json::array({1, 2})}}}};
  delta::Shaped base = shaped(before);
  const std::string change = *delta::encode(base, shaped(after));
  const std::string whole = encode_json_state(after);
  for (int round = 0; round < 20000; ++round) {
    std::string c = round % 2 ? change : whole;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: c[rng() % c.size()] = static_cast<char>(rng()); break;
        case 1: c.resize(rng() % (c.size() + 1)); break;
        default: c.insert(rng() % (c.size() + 1), 1, static_cast<char>(rng())); break;
      }
      if (c.empty()) c = "D";
    }
    try {
      if (round % 2) {
        delta::Shaped out = delta::apply(base, c);
        delta::shape(out.bytes);
      } else {
        delta::shape(c);
        decode_agent_state(c);
      }
    } catch (const std::runtime_error&) {
    } catch (const GraphError&) {
    }
  }
}

}  // namespace
}  // namespace qv::graph
