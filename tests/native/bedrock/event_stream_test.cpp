#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_stream_frames.hpp"
#include "providers-bedrock/event_stream.hpp"

namespace qv::providers::bedrock {
namespace {

using namespace testing;
using Kind = EventStreamDecodeError::Kind;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Built in Python and accepted by botocore's event-stream parser: string,
// bool, int32, timestamp, UUID and byte-array headers, a chunk payload.
const std::string kGolden = from_hex(
    "000000be00000082c9638b100b3a6576656e742d747970650700056368756e6b0d3a636f6e74656e742d7479706507001061"
    "70706c69636174696f6e2f6a736f6e0d3a6d6573736167652d747970650700056576656e7404666c616700016e04fffffffb"
    "027473080000018bcfe5680002696409000102030405060708090a0b0c0d0e0f0362696e0600030001027b22627974657322"
    "3a2265794a306558426c496a6f696257567a6332466e5a56397a64473977496e303d227da683b2ae");

DecodedFrame frame_of(FrameDecodeResult r) {
  auto* f = std::get_if<DecodedFrame>(&r);
  if (f == nullptr) throw std::runtime_error("expected a frame, got " + std::get<EventStreamDecodeError>(r).debug());
  return std::move(*f);
}

std::string outcome(const FrameDecodeResult& r) {
  if (std::holds_alternative<NeedMoreData>(r)) return "need-more";
  if (const auto* e = std::get_if<EventStreamDecodeError>(&r)) return e->debug();
  return "frame";
}

TEST(EventStreamFrame, DecodesGoldenFrameKeepingOnlyStringHeaders) {
  const auto f = frame_of(decode_event_stream_frame(kGolden));
  EXPECT_EQ(f.consumed, 190u);
  const std::map<std::string, std::string, std::less<>> want = {
      {":content-type", "application/json"}, {":event-type", "chunk"}, {":message-type", "event"}};
  EXPECT_EQ(f.frame.headers, want);
  EXPECT_EQ(f.frame.payload, R"({"bytes":"eyJ0eXBlIjoibWVzc2FnZV9zdG9wIn0="})");
  ASSERT_NE(f.frame.header(":event-type"), nullptr);
  EXPECT_EQ(f.frame.header(":Event-Type"), nullptr);
  EXPECT_EQ(f.frame.header("flag"), nullptr);
}

TEST(EventStreamFrame, EveryProperPrefixNeedsMoreData) {
  for (std::size_t n = 0; n < kGolden.size(); ++n) {
    ASSERT_EQ(outcome(decode_event_stream_frame(std::string_view(kGolden).substr(0, n))), "need-more") << n;
  }
}

TEST(EventStreamFrame, StructuralCases) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const std::string bad_utf8(1, '\xff');
  const Case cases[] = {
      {"empty frame", frame("", ""), "frame"},
      {"total below minimum", frame_with_lengths(15, 0, "abc"), "Truncated"},
      {"headers longer than frame", frame_with_lengths(20, 8, std::string(8, 'x')), "Truncated"},
      {"type 10", frame(raw_header("a", 10), ""), "BadHeaderType(10)"},
      {"type 255", frame(raw_header("a", 255), ""), "BadHeaderType(255)"},
      {"string length past section", frame(raw_header("a", 7, be16(5) + "abc"), "payload"), "Truncated"},
      {"string length prefix cut", frame(raw_header("a", 7, std::string(1, '\0')), ""), "Truncated"},
      {"int32 crossing section end", frame(raw_header("a", 4, "abc"), "xyz"), "Truncated"},
      {"uuid crossing section end", frame(raw_header("a", 9, std::string(15, 'u')), ""), "Truncated"},
      {"name runs to section end", frame(std::string(1, '\x05') + "abcde", ""), "Truncated"},
      {"bad utf8 name", frame(raw_header(bad_utf8, 7, be16(0)), ""), "BadUtf8"},
      {"bad utf8 name checked before type", frame(raw_header(bad_utf8, 42), ""), "BadUtf8"},
      {"bad utf8 value", frame(string_header("a", bad_utf8), ""), "BadUtf8"},
      {"overlong utf8 value", frame(string_header("a", "\xc0\x80"), ""), "BadUtf8"},
      {"surrogate utf8 value", frame(string_header("a", "\xed\xa0\x80"), ""), "BadUtf8"},
      {"cut utf8 value", frame(string_header("a", "\xe2\x82"), ""), "BadUtf8"},
      {"bad utf8 in a non-string value is not read", frame(raw_header("b", 6, be16(1) + bad_utf8), ""), "frame"},
      {"all checksums zero", from_hex("00000010000000000000000000000000"), "PreludeChecksumMismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_event_stream_frame(c.bytes)), c.want) << c.name;
}

TEST(EventStreamFrame, HeaderValuesAndPayload) {
  const std::string headers = string_header("", "") + string_header("k", "first") + raw_header("t", 0) +
                              raw_header("ts", 8, std::string(8, '\x01')) + string_header("k", "second") +
                              string_header("u", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  const auto f = frame_of(decode_event_stream_frame(frame(headers, "body")));
  const std::map<std::string, std::string, std::less<>> want = {
      {"", ""}, {"k", "second"}, {"u", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}};
  EXPECT_EQ(f.frame.headers, want);
  EXPECT_EQ(f.frame.payload, "body");

  const auto empty = frame_of(decode_event_stream_frame(frame("", "")));
  EXPECT_EQ(empty.consumed, 16u);
  EXPECT_TRUE(empty.frame.headers.empty());
  EXPECT_TRUE(empty.frame.payload.empty());
}

TEST(EventStreamFrame, TwoFramesInOneBufferAreCutOneAtATime) {
  const std::string a = event_frame("chunk", "one");
  const std::string b = event_frame("other", "two");
  const std::string buf = a + b;
  const auto first = frame_of(decode_event_stream_frame(buf));
  EXPECT_EQ(first.consumed, a.size());
  EXPECT_EQ(first.frame.payload, "one");
  const auto second = frame_of(decode_event_stream_frame(std::string_view(buf).substr(first.consumed)));
  EXPECT_EQ(second.frame.payload, "two");
  EXPECT_EQ(*second.frame.header(":event-type"), "other");
}

TEST(EventStreamFrame, EverySingleByteCorruptionIsCaught) {
  for (std::size_t i = 0; i < kGolden.size(); ++i) {
    std::string bad = kGolden;
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    const std::string want = i < 12 ? "PreludeChecksumMismatch" : "MessageChecksumMismatch";
    ASSERT_EQ(outcome(decode_event_stream_frame(bad)), want) << i;
  }
}

TEST(EventStreamFrame, OversizedFrameFailsFromItsPreludeAlone) {
  const auto over = decode_event_stream_frame(frame_with_lengths(kMaxEventStreamFrame + 1, 0, ""));
  EXPECT_EQ(outcome(over), "FrameTooLarge(16777217)");
  EXPECT_EQ(outcome(decode_event_stream_frame(frame_with_lengths(0xFFFFFFFFu, 0, ""))),
            "FrameTooLarge(4294967295)");
  // A header length that overflows 32 bits when 16 is added is still caught.
  EXPECT_EQ(outcome(decode_event_stream_frame(frame_with_lengths(100, 0xFFFFFFFFu, ""))), "Truncated");
  EXPECT_EQ(outcome(decode_event_stream_frame(frame_with_lengths(kMaxEventStreamFrame, 0, ""))), "need-more");
}

TEST(EventStreamDecoder, SameFramesWhateverTheChunking) {
  const std::vector<std::string> frames = {event_frame("chunk", R"({"a":1})"), frame("", ""), kGolden,
                                           event_frame("messageStop", std::string(300, 'p'))};
  std::string body;
  for (const auto& f : frames) body += f;

  auto drain = [](EventStreamDecoder& d, std::vector<std::string>& payloads) {
    for (;;) {
      auto r = d.next();
      if (std::holds_alternative<NeedMoreData>(r)) return;
      ASSERT_TRUE(std::holds_alternative<EventStreamFrame>(r)) << std::get<EventStreamDecodeError>(r).debug();
      payloads.push_back(std::get<EventStreamFrame>(r).payload);
    }
  };
  std::vector<std::string> want;
  for (const auto& f : frames) want.push_back(frame_of(decode_event_stream_frame(f)).frame.payload);

  // Two chunks, split at every byte boundary.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    EventStreamDecoder d;
    std::vector<std::string> got;
    d.feed(std::string_view(body).substr(0, cut));
    drain(d, got);
    d.feed(std::string_view(body).substr(cut));
    drain(d, got);
    ASSERT_EQ(got, want) << cut;
    ASSERT_EQ(d.finish(), std::nullopt);
  }
  // One byte at a time.
  EventStreamDecoder d;
  std::vector<std::string> got;
  for (char c : body) {
    d.feed(std::string_view(&c, 1));
    drain(d, got);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(EventStreamDecoder, BodyEndingInsideAFrameIsAnError) {
  const std::string f = event_frame("chunk", "x");
  EventStreamDecoder d;
  d.feed(f);
  d.feed(std::string_view(f).substr(0, 5));
  EXPECT_TRUE(std::holds_alternative<EventStreamFrame>(d.next()));
  EXPECT_TRUE(std::holds_alternative<NeedMoreData>(d.next()));
  const auto end = d.finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->debug(), "IncompleteFrame(5)");
}

TEST(EventStreamDecoder, ErrorIsSticky) {
  std::string bad = event_frame("chunk", "x");
  bad.back() = static_cast<char>(bad.back() ^ 1);
  EventStreamDecoder d;
  d.feed(bad);
  const auto e = EventStreamDecodeError{Kind::MessageChecksumMismatch};
  EXPECT_EQ(std::get<EventStreamDecodeError>(d.next()), e);
  d.feed(event_frame("chunk", "y"));
  EXPECT_EQ(std::get<EventStreamDecodeError>(d.next()), e);
  EXPECT_EQ(d.finish(), e);
}

}  // namespace
}  // namespace qv::providers::bedrock
