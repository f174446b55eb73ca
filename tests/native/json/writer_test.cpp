// Compact writing: float forms, string escaping, key order, the hand writer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "json/escape.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = qv::json;

namespace {

TEST(Writer, FloatForms) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e22, "1e22"},
      {1e300, "1e300"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {9007199254740993.0, "9007199254740992.0"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_f64(c.v), c.text);
    EXPECT_EQ(json::dump_compact(json::Value(c.v)), c.text);
  }
}

TEST(Writer, NonFiniteIsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::dump_compact(json::Value::array({inf, -inf, nan, 1})), "[null,null,null,1]");
  EXPECT_TRUE(json::f32_value(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_EQ(json::f32_value(0.7f).get<double>(), 0.699999988079071);
  std::string s;
  json::Writer(s).begin_array().f64(nan).f32(0.7f).end_array();
  EXPECT_EQ(s, "[null,0.699999988079071]");
}

TEST(Writer, StringEscapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"bad\xff" "byte", "\"bad\xef\xbf\xbd" "byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out);
}

// Each byte that needs attention, at every offset of a long plain run: the
// eight-byte scan must stop for it wherever it falls.
// The word test every string scanner shares, against a byte-at-a-time model:
// each byte value at each place among fillers that sit next to the special
// bytes, then random words.
TEST(Writer, WordEscapeTestMatchesByteModel) {
  // Whether any byte needs attention, which one comes first (8: none), and
  // whether any is high.
  auto model = [](std::uint64_t w) {
    int first = 8;
    bool high = false;
    for (int k = 0; k < 8; ++k) {
      const unsigned char c = static_cast<unsigned char>(w >> (8 * k));
      if (first == 8 && (c == '"' || c == '\\' || c < 0x20)) first = k;
      high = high || c >= 0x80;
    }
    return std::pair(first, high);
  };
  auto check = [&](std::uint64_t w) {
    const auto [first, high] = model(w);
    ASSERT_EQ(json::needs_escape8(w), first < 8) << std::hex << w;
    const std::uint64_t mask = json::escape_mask8(w);
    ASSERT_EQ(mask == 0 ? 8 : std::countr_zero(mask) / 8, first) << std::hex << w;
    ASSERT_EQ(json::has_high8(w), high) << std::hex << w;
  };
  for (unsigned char filler : {'a', ' ', '!', '#', '[', ']', '\x1f', '\x7f', '\x80', '\xa0', '\xff'}) {
    for (int place = 0; place < 8; ++place) {
      for (unsigned b = 0; b < 256; ++b) {
        std::uint64_t w = 0;
        for (int k = 0; k < 8; ++k) w |= std::uint64_t{k == place ? static_cast<unsigned char>(b) : filler} << (8 * k);
        check(w);
      }
    }
  }
  std::mt19937_64 rng(39);
  for (int round = 0; round < 200000; ++round) check(rng());
#if defined(__SSE2__)
  // The sixteen-byte form marks each byte as the word test would.
  auto check16 = [&](const char* p) {
    const json::Marks16 m = json::marks16(p);
    for (int k = 0; k < 16; ++k) {
      const unsigned char c = static_cast<unsigned char>(p[k]);
      ASSERT_EQ((m.special >> k) & 1, c == '"' || c == '\\' || c < 0x20 ? 1u : 0u) << k << " " << int(c);
      ASSERT_EQ((m.high >> k) & 1, c >= 0x80 ? 1u : 0u) << k << " " << int(c);
    }
    ASSERT_EQ(m.special >> 16, 0u);
    ASSERT_EQ(m.high >> 16, 0u);
  };
  for (int place = 0; place < 16; ++place) {
    for (unsigned b = 0; b < 256; ++b) {
      char block[16];
      std::memset(block, 'a', sizeof block);
      block[place] = static_cast<char>(b);
      check16(block);
    }
  }
  for (int round = 0; round < 100000; ++round) {
    char block[16];
    const std::uint64_t lo = rng(), hi = rng();
    std::memcpy(block, &lo, 8);
    std::memcpy(block + 8, &hi, 8);
    check16(block);
  }
#endif
}

TEST(Writer, StringEscapesAtEveryOffset) {
  const struct {
    std::string in;
    std::string out;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // cut short before the end
  };
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at <= 19; ++at) {
      for (std::size_t tail : {0, 1, 7, 8, 9}) {
        const std::string in = std::string(at, 'a') + sp.in + std::string(tail, 'z');
        const std::string want = "\"" + std::string(at, 'a') + sp.out + std::string(tail, 'z') + "\"";
        ASSERT_EQ(json::quote(in), want) << "at " << at << " tail " << tail;
      }
    }
  }
}

TEST(Writer, CompactSortedAndIntegers) {
  const json::Value v = json::parse(R"({"b":[1,-2,18446744073709551615,-9223372036854775808,2.5],"a":{"z":null,"B":true,"é":"x"},"":""})");
  EXPECT_EQ(json::dump_compact(v),
            R"({"":"","a":{"B":true,"z":null,"é":"x"},"b":[1,-2,18446744073709551615,-9223372036854775808,2.5]})");
  EXPECT_EQ(json::dump_compact(json::parse("[]")), "[]");
  EXPECT_EQ(json::dump_compact(json::parse("{}")), "{}");
}

TEST(Writer, DeepValuesDoNotRecurse) {
  json::Value v = json::Value::array();
  json::Value* cur = &v;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(json::Value::array());
    cur = &(*cur)[0];
  }
  const std::string s = json::dump_compact(v);
  EXPECT_EQ(s.size(), 200002u);
}

TEST(Writer, HandWrittenFixedOrder) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("role", "assistant")
      .key("content")
      .begin_array()
      .begin_object()
      .field("type", "text")
      .field("text", "hi")
      .end_object()
      .end_array()
      .field("n", 3)
      .field("neg", -4)
      .field("ok", true)
      .key("args")
      .value(json::parse(R"({"q":"x","a":[]})"))
      .key("raw")
      .raw("[1, 2]")
      .key("none")
      .null()
      .end_object();
  EXPECT_EQ(out,
            R"({"role":"assistant","content":[{"type":"text","text":"hi"}],"n":3,"neg":-4,"ok":true,"args":{"a":[],"q":"x"},"raw":[1, 2],"none":null})");
  std::string arr;
  json::Writer(arr).begin_array().u64(1).begin_array().end_array().string("s").end_array();
  EXPECT_EQ(arr, R"([1,[],"s"])");
}

}  // namespace

TEST(Writer, F32PositionalText) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1"},          {0.5f, "0.5"},     {-0.25f, "-0.25"},      {-0.0f, "-0"},
      {0.0f, "0"},          {0.1f, "0.1"},     {1.5e-45f, "0.000000000000000000000000000000000000000000001"}, {123.456f, "123.456"},     {1e-7f, "0.0000001"},   {16777216.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::nanf(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  for (auto [v, want] : cases) {
    std::string out;
    qv::json::append_f32_positional(out, v);
    EXPECT_EQ(out, want);
  }
  const float vec[] = {1.0f, 0.5f, -0.25f};
  EXPECT_EQ(qv::json::f32_vector_text(vec), "[1,0.5,-0.25]");
  EXPECT_EQ(qv::json::f32_vector_text({}), "[]");
}

TEST(Writer, F32PositionalReadsBack) {
  std::mt19937 gen(7);
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t bits = gen();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string out;
    qv::json::append_f32_positional(out, v);
    ASSERT_EQ(out.find_first_of("eE"), std::string::npos) << out;
    float back = std::strtof(out.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << out;
  }
}
