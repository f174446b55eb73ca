#include <gtest/gtest.h>

#include <random>

#include "cache/record.hpp"

namespace {

namespace core = qv::core;
using qv::cache::decode_cached_response;
using qv::cache::encode_cached_response;
using qv::cache::RecordError;

std::string decode_error(std::string_view bytes) {
  try {
    decode_cached_response(bytes);
  } catch (const RecordError& e) {
    return e.what();
  }
  return "";
}

core::ChatResponse hi() {
  core::ChatResponse r;
  r.message = core::Message::assistant("hi");
  r.usage = {3, 1, 4, 0, 0};
  r.model = "m";
  return r;
}

core::ChatResponse full() {
  core::ChatResponse r;
  r.message.role = core::Role::Tool;
  r.message.content = {core::ContentPart::text(""), core::ContentPart::image(core::ImageSource::url("u")),
                       core::ContentPart::image(core::ImageSource::base64("image/png", "AA=="))};
  r.message.tool_calls = {{"c1", "f", core::Json::parse(R"({"a":[1,-2,1.5,null,true,"x"]})")},
                          {"", "", core::Json(nullptr)}, {"c3", "g", core::Json("str")}};
  r.message.tool_call_id = "";
  r.message.name = "n\xc3\xa9";
  r.message.cache = true;
  r.finish_reason = core::FinishReason::Other;
  r.usage = {4294967295u, 1, 2, 3, 4};
  r.model = "";
  return r;
}

TEST(Record, GoldenBytesAndRoundTrips) {
  const std::string golden(
      "\x02\0\0\0"
      "\x01\0\0\0\0\0\0\0"
      "\x04\0\0\0\0\0\0\0text"
      "\x02\0\0\0\0\0\0\0hi"
      "\0\0\0\0\0\0\0\0"
      "\0\0\0"
      "\0\0\0\0"
      "\x03\0\0\0\x01\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0"
      "\x01\0\0\0\0\0\0\0m",
      78);
  EXPECT_EQ(encode_cached_response(hi()), golden);
  EXPECT_EQ(decode_cached_response(golden), hi());
  EXPECT_EQ(decode_cached_response(golden + "trailing"), hi());
  for (const auto& r : {hi(), full(), core::ChatResponse{}}) EXPECT_EQ(decode_cached_response(encode_cached_response(r)), r);
}

TEST(Record, EveryTruncationAndBadValueFails) {
  const std::string bytes = encode_cached_response(full());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::string e = decode_error(std::string_view(bytes).substr(0, n));
    EXPECT_TRUE(e == "io error: unexpected end of file" || e == "io error: ") << n << " " << e;
  }
  const std::string golden = encode_cached_response(hi());
  auto with = [&](std::size_t at, std::string_view b) {
    std::string s = golden;
    s.replace(at, b.size(), b);
    return decode_error(s);
  };
  EXPECT_EQ(with(0, "\x04"), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(with(0, "\x03"), "");
  EXPECT_EQ(with(42, "\x02"), "tag for enum is not valid, found 2");
  EXPECT_EQ(with(44, "\x07"), "invalid u8 while decoding bool, expected 0 or 1, found 7");
  EXPECT_EQ(with(45, "\x05"), "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(with(32, "\xff"), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(with(20, "txet"), "unknown content part kind `txet`");
  EXPECT_EQ(with(24, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)), "io error: ");
  EXPECT_NE(decode_error(""), "");
}

// Records may come from a shared server: random damage must fail or decode,
// never crash or reserve for a forged count.
TEST(Record, FuzzedRecordsNeverCrash) {
  std::mt19937 rng(27);
  const std::string base = encode_cached_response(full());
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) s[rng() % s.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) s.resize(rng() % s.size());
    try {
      (void)decode_cached_response(s);
    } catch (const RecordError&) {
    }
  }
}

}  // namespace
