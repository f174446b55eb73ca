#include <gtest/gtest.h>

#include "http/sse.hpp"

namespace {

using qv::http::SseError;
using qv::http::SseEvent;
using qv::http::SseParser;

struct Expected {
  std::string event;
  std::string data;
  std::string id;
  std::optional<std::uint64_t> retry;
};

struct Case {
  const char* name;
  std::string input;
  std::vector<Expected> events;
};

std::vector<Case> cases() {
  using namespace std::string_literals;
  return {
      {"lf", "data: a\n\n", {{"message", "a", "", {}}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a", "", {}}, {"message", "b", "", {}}}},
      {"cr", "data: a\r\rdata: b\r\r", {{"message", "a", "", {}}, {"message", "b", "", {}}}},
      {"mixed endings", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc", "", {}}}},
      {"multi-line data joined", "data: one\ndata: two\ndata:\n\n", {{"message", "one\ntwo\n", "", {}}}},
      {"no space after colon", "data:x\n\n", {{"message", "x", "", {}}}},
      {"only one space dropped", "data:  x \n\n", {{"message", " x ", "", {}}}},
      {"field without colon", "data\n\n", {{"message", "", "", {}}}},
      {"comments ignored", ": hello\ndata: a\n:\n\n", {{"message", "a", "", {}}}},
      {"event name then reset", "event: delta\ndata: a\n\ndata: b\n\n",
       {{"delta", "a", "", {}}, {"message", "b", "", {}}}},
      {"event without data not dispatched", "event: ping\n\ndata: b\n\n", {{"message", "b", "", {}}}},
      {"id carries over", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"message", "a", "7", {}}, {"message", "b", "7", {}}, {"message", "c", "", {}}}},
      {"id with NUL ignored", "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {{"message", "a", "1", {}}, {"message", "b", "1", {}}}},
      {"retry digits only", "retry: 150\ndata: a\n\nretry: 1x\ndata: b\n\n",
       {{"message", "a", "", 150}, {"message", "b", "", {}}}},
      {"unknown fields ignored", "foo: bar\ndata: a\nData: b\n\n", {{"message", "a", "", {}}}},
      {"blank lines alone", "\n\n\r\n\r", {}},
      {"bom dropped", "\xEF\xBB\xBF" "data: a\n\n", {{"message", "a", "", {}}}},
      {"second bom is text", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\ndata: b\n\n", {{"message", "b", "", {}}}},
      {"unterminated event dropped", "data: a\n\ndata: b\n", {{"message", "a", "", {}}}},
      {"multibyte text", "data: h\xC3\xA9llo \xF0\x9F\x98\x80\n\n", {{"message", "h\xC3\xA9llo \xF0\x9F\x98\x80", "", {}}}},
      {"openai style", "data: {\"a\":1}\n\ndata: [DONE]\n\n",
       {{"message", "{\"a\":1}", "", {}}, {"message", "[DONE]", "", {}}}},
  };
}

std::vector<SseEvent> feed_split(const std::string& input, std::vector<std::size_t> cuts) {
  SseParser p;
  std::vector<SseEvent> out;
  std::size_t prev = 0;
  cuts.push_back(input.size());
  for (std::size_t c : cuts) {
    p.feed(std::string_view(input).substr(prev, c - prev), out);
    prev = c;
  }
  p.finish();
  return out;
}

void expect_events(const std::vector<SseEvent>& got, const std::vector<Expected>& want, const std::string& ctx) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].event, want[i].event) << ctx << " #" << i;
    EXPECT_EQ(got[i].data, want[i].data) << ctx << " #" << i;
    EXPECT_EQ(got[i].id.str(), want[i].id) << ctx << " #" << i;
    EXPECT_EQ(got[i].retry, want[i].retry) << ctx << " #" << i;
  }
}

TEST(SseParser, CasesWholeAndSplitAtEveryByte) {
  for (const auto& c : cases()) {
    expect_events(feed_split(c.input, {}), c.events, std::string(c.name) + " whole");
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
      expect_events(feed_split(c.input, {cut}), c.events, fmt::format("{} cut at {}", c.name, cut));
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    expect_events(feed_split(c.input, every), c.events, std::string(c.name) + " byte by byte");
  }
}

// feed_one: the same events as feed, whatever the pieces, with never more
// than one out of any call.
TEST(SseParser, OneEventAtATimeMatchesTheWholeFeed) {
  for (const auto& c : cases()) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
      SseParser p;
      std::vector<SseEvent> got;
      for (std::size_t at = 0; at < c.input.size(); at += piece) {
        std::string_view rest = std::string_view(c.input).substr(at, piece);
        while (!rest.empty()) {
          std::vector<SseEvent> one;
          const std::size_t used = p.feed_one(rest, one);
          ASSERT_LE(one.size(), 1u) << c.name;
          ASSERT_TRUE(used > 0 && used <= rest.size()) << c.name;
          rest.remove_prefix(used);
          for (auto& e : one) got.push_back(std::move(e));
        }
      }
      p.finish();
      expect_events(got, c.events, fmt::format("{} one at a time, pieces of {}", c.name, piece));
    }
  }
}

TEST(SseParser, EventsShareTheLastId) {
  const std::string id(900000, 'x');
  std::string input = "id: " + id + "\n";
  for (int i = 0; i < 3000; ++i) input += "data:\n\n";
  input += "id: 2\ndata: a\n\nid: 2\ndata: b\n\n";
  SseParser p;
  std::vector<SseEvent> out = p.feed(input);
  ASSERT_EQ(out.size(), 3002u);
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(&out[i].id.str(), &out[0].id.str()) << i;  // one copy for all
  EXPECT_EQ(out[0].id.str(), id);
  EXPECT_EQ(out[3000].id.str(), "2");
  EXPECT_EQ(&out[3000].id.str(), &out[3001].id.str());  // a repeated id is no new copy
}

TEST(SseParser, InvalidUtf8IsUtf8ErrorAfterEarlierEvents) {
  const std::string input = "data: ok\n\ndata: \xC3\x28\n\n";
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SseParser p;
    std::vector<SseEvent> out;
    try {
      p.feed(std::string_view(input).substr(0, cut), out);
      p.feed(std::string_view(input).substr(cut), out);
      FAIL() << "no error at cut " << cut;
    } catch (const SseError& e) {
      EXPECT_EQ(e.kind(), SseError::Kind::Utf8);
      EXPECT_EQ(std::string(e.what()).rfind("UTF8 error: ", 0), 0u) << e.what();
    }
    ASSERT_EQ(out.size(), 1u) << "cut " << cut;
    EXPECT_EQ(out[0].data, "ok");
  }
}

TEST(SseParser, LongLineIsParseError) {
  SseParser p(16);
  std::vector<SseEvent> out;
  p.feed("data: 0123456789\n\n", out);  // exactly 16 bytes: allowed
  ASSERT_EQ(out.size(), 1u);
  // Over the cap, whether it arrives whole or a piece at a time.
  try {
    for (int i = 0; i < 10; ++i) p.feed("data", out);
    FAIL() << "no error";
  } catch (const SseError& e) {
    EXPECT_EQ(e.kind(), SseError::Kind::Parse);
    EXPECT_EQ(std::string(e.what()).rfind("Parse error: ", 0), 0u);
  }
  EXPECT_THROW(p.feed("\n\n", out), SseError);  // unusable after a failure
}

TEST(SseParser, EventDataIsBoundedLikeALine) {
  SseParser p(16);
  std::vector<SseEvent> out;
  // Many short data lines that never close the event must not grow forever.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) p.feed("data: 0123456\n", out);
      },
      SseError);
  EXPECT_TRUE(out.empty());
}

// How input ends: inside an event (a line or data lines not yet closed) and
// whether it looked like no event stream at all, fed whole or byte by byte.
TEST(SseParser, HowTheInputEnds) {
  struct Row {
    const char* name;
    std::string input;
    bool in_event;
    bool foreign;
  } rows[] = {
      {"between events", "data: a\n\n", false, false},
      {"nothing", "", false, false},
      {"blank lines and spaces", "\n \t\n\r\n", false, false},
      {"comments only", ": ping\n\n: ping\n", false, false},
      {"event without data", "event: x\nid: 1\n\n", false, false},
      {"mid data line", "data: a\n\ndata: {\"b", true, false},
      {"data line without its blank line", "data: a\n", true, false},
      {"two data lines, no blank line", "data: a\r\ndata: b\r\n", true, false},
      {"mid field name", "data: a\n\nda", true, false},
      {"mid comment line", ": keep", true, false},
      {"after a lone CR", "data: a\n\r", false, false},
      {"event field only, unclosed", "event: x\n", false, false},
      {"json without line end", "{\"error\":{\"message\":\"quota\"}}", true, true},
      {"json with line end", "{\"error\":{\"message\":\"quota\"}}\n", false, true},
      {"pretty json", "{\n  \"error\": {\n    \"message\": \"quota\"\n  }\n}\n", false, true},
      {"bom then json", "\xEF\xBB\xBF{}", true, true},
      {"html, then an event", "<html>\n\ndata: a\n\n", false, false},
      {"unknown field, then a comment", "oops\n: ping\n", false, false},
  };
  for (const auto& row : rows) {
    for (bool bytewise : {false, true}) {
      SseParser p;
      std::vector<SseEvent> out;
      if (bytewise) {
        for (char c : row.input) p.feed(std::string_view(&c, 1), out);
      } else {
        p.feed(row.input, out);
      }
      EXPECT_EQ(p.in_event(), row.in_event) << row.name << (bytewise ? " bytewise" : "");
      EXPECT_EQ(p.foreign(), row.foreign) << row.name << (bytewise ? " bytewise" : "");
    }
  }
}

TEST(SseError, DisplayPrefixes) {
  EXPECT_STREQ(SseError(SseError::Kind::Utf8, "x").what(), "UTF8 error: x");
  EXPECT_STREQ(SseError(SseError::Kind::Parse, "x").what(), "Parse error: x");
  EXPECT_STREQ(SseError(SseError::Kind::Transport, "x").what(), "Transport error: x");
}

}  // namespace
