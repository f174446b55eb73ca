// Pure helpers: reason phrases, URL building, body text, tracing.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "http/body_text.hpp"
#include "http/service.hpp"
#include "http/status.hpp"
#include "http/transfer.hpp"
#include "http/url.hpp"
#include "trace/trace.hpp"

namespace {

using namespace qv::http;
namespace trace = qv::trace;

// Pieces come out in the order they went in, whatever the mix of pushes and
// pops (the queue compacts itself part-way through long streams).
TEST(ChunkQueue, KeepsArrivalOrderAcrossCompaction) {
  struct Row {
    int pushes_per_round, pops_per_round, rounds;
  } rows[] = {{1, 1, 10}, {3, 1, 40}, {5, 4, 100}, {64, 63, 20}, {2, 0, 50}};
  for (const auto& r : rows) {
    detail::ChunkQueue q;
    int pushed = 0, popped = 0;
    for (int round = 0; round < r.rounds; ++round) {
      for (int i = 0; i < r.pushes_per_round; ++i) {
        const std::string piece = std::to_string(pushed++);
        q.push(piece.data(), piece.size());
      }
      for (int i = 0; i < r.pops_per_round && !q.empty(); ++i) ASSERT_EQ(q.pop(), std::to_string(popped++));
    }
    while (!q.empty()) ASSERT_EQ(q.pop(), std::to_string(popped++));
    EXPECT_EQ(popped, pushed);
  }
}

TEST(Status, ReasonPhrases) {
  struct Row {
    int status;
    const char* line;
  } rows[] = {
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {429, "429 Too Many Requests"},
      {401, "401 Unauthorized"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {425, "425 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& r : rows) EXPECT_EQ(status_line(r.status), r.line);
}

TEST(Url, Encoders) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain-Text_1.2~", "plain-Text_1.2~"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"a b+c", "a%20b%2Bc"},
      {"k=v&x?#%", "k%3Dv%26x%3F%23%25"},
      {"model:1", "model%3A1"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(encode_path_segment(r.in), r.out);
    EXPECT_EQ(encode_query_value(r.in), r.out);
  }
}

TEST(Url, JoinAndTrim) {
  EXPECT_EQ(join_url("https://h/v1/", "/chat/completions"), "https://h/v1//chat/completions");
  EXPECT_EQ(join_url("https://h/v1", "/messages"), "https://h/v1/messages");
  EXPECT_EQ(strip_trailing_slashes("https://h//"), "https://h");
  EXPECT_EQ(strip_trailing_slashes("https://h/x"), "https://h/x");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(append_query("http://h/p", {{"key", "a&b"}, {"alt", "sse"}}), "http://h/p?key=a%26b&alt=sse");
  EXPECT_EQ(append_query("http://h/p?alt=sse", {{"key", "k"}}), "http://h/p?alt=sse&key=k");
  EXPECT_EQ(append_query("http://h/p#frag", {{"a", "1"}}), "http://h/p?a=1#frag");
}

TEST(BodyText, LossyUtf8UsesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xF0\x9F\x98", R},                     // truncated 4-byte sequence: one
      {"\xF0\x9F\x98" "x", R + "x"},
      {"\xED\xA0\x80", R + R + R},             // surrogate: each byte
      {"\xC0\xAF", R + R},                     // overlong
      {"\xE2\x82", R},
      {"\xF4\x90\x80\x80", R + R + R + R},     // above U+10FFFF
  };
  for (const auto& r : rows) {
    EXPECT_EQ(utf8_lossy(r.in), r.out) << r.in;
    EXPECT_EQ(is_valid_utf8(r.in), r.in == r.out);
  }
}

TEST(BodyText, CharsetFromContentType) {
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("\x80", "text/plain;charset=\"windows-1252\""), "\xE2\x82\xAC");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBFok", "application/json"), "ok");
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", "text/plain; charset=utf-8"), "caf\xC3\xA9");
}

TEST(StreamedReply, GatheringStopsAtTheCap) {
  std::string text, args;
  std::size_t total = 0;
  const std::string piece(1 << 20, 'x');
  // Text and tool-call input count against one budget.
  for (std::size_t i = 0; i < qv::http::kMaxStreamedReplyBytes / piece.size() / 2; ++i) {
    qv::http::append_streamed(text, piece, total);
    qv::http::append_streamed(args, piece, total);
  }
  EXPECT_EQ(total, qv::http::kMaxStreamedReplyBytes);
  try {
    qv::http::append_streamed(text, "y", total);
    FAIL() << "no error past the cap";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Provider);
    EXPECT_EQ(text.size() + args.size(), qv::http::kMaxStreamedReplyBytes);  // nothing appended past it
  }
}

TEST(TraceFilter, Directives) {
  using trace::Level;
  struct Row {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } rows[] = {
      {"info", Level::Info, "quorvane_providers_openai", true},
      {"info", Level::Debug, "quorvane_providers_openai", false},
      {"DEBUG", Level::Debug, "x", true},
      {"warn", Level::Error, "x", true},
      {"off", Level::Error, "x", false},
      {"quorvane=debug", Level::Debug, "quorvane_providers_openai", true},
      {"quorvane=debug", Level::Error, "other", false},  // no default: off
      {"warn,quorvane::providers=trace", Level::Trace, "quorvane::providers", true},
      {"warn,quorvane::providers=trace", Level::Info, "quorvane::graph", false},
      {"debug,noisy=off", Level::Error, "noisy::part", false},
      {"debug,noisy=off", Level::Debug, "calm", true},
      {"a=info,a::b=error", Level::Warn, "a::b::c", false},  // longest prefix wins
      {"a=info,a::b=error", Level::Warn, "a::c", true},
      {" info , x = debug ", Level::Debug, "x", true},
      {"quorvane", Level::Trace, "quorvane::x", true},
  };
  for (const auto& r : rows) {
    auto f = trace::LevelFilter::parse(r.directives);
    ASSERT_TRUE(f) << r.directives;
    EXPECT_EQ(f->enabled(r.level, r.target), r.enabled) << r.directives << " / " << r.target;
  }
  for (const char* bad : {"warn;x", "=debug", "x=loud", "x=", "a b=info"}) {
    std::string err;
    EXPECT_FALSE(trace::LevelFilter::parse(bad, &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
}

TEST(TraceFilter, FromEnvironmentFallsBackToInfo) {
  using trace::Level;
  ::setenv(trace::kFilterEnvVar, "debug", 1);
  EXPECT_TRUE(trace::LevelFilter::from_env().enabled(Level::Debug, "x"));
  ::setenv(trace::kFilterEnvVar, "not a level!", 1);
  auto f = trace::LevelFilter::from_env();
  EXPECT_TRUE(f.enabled(Level::Info, "x"));
  EXPECT_FALSE(f.enabled(Level::Debug, "x"));
  ::unsetenv(trace::kFilterEnvVar);
  EXPECT_FALSE(trace::LevelFilter::from_env().enabled(Level::Debug, "x"));
}

TEST(Trace, SubscriberSeesOnlyAdmittedEventsAndSpans) {
  using trace::Level;
  EXPECT_FALSE(trace::enabled(Level::Error, "x"));  // nothing installed in this binary
  auto cap = std::make_shared<trace::CaptureSubscriber>(Level::Info);
  {
    trace::ScopedSubscriber scope(cap);
    EXPECT_FALSE(trace::enabled(Level::Debug, "t"));
    trace::event(Level::Debug, "t", "hidden");
    trace::Span span(Level::Info, "t", "work", {{"n", 3}});
    EXPECT_NE(span.id(), 0u);
    trace::Span inert(Level::Debug, "t", "fine");
    EXPECT_EQ(inert.id(), 0u);
    trace::event(Level::Warn, "t", "shown", {{"model", "m"}, {"n", 2}, {"ok", true}}, span.id());
  }
  EXPECT_FALSE(trace::enabled(Level::Error, "x"));
  auto evs = cap->events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].message, "shown");
  EXPECT_EQ(evs[0].level, Level::Warn);
  ASSERT_EQ(evs[0].fields.size(), 3u);
  EXPECT_EQ(trace::field_text(evs[0].fields[0].value), "m");
  EXPECT_EQ(trace::field_text(evs[0].fields[1].value), "2");
  EXPECT_EQ(trace::field_text(evs[0].fields[2].value), "true");
  EXPECT_NE(evs[0].span_id, 0u);
}

}  // namespace
