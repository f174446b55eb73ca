// The strict reader: syntax errors with their texts and positions, number
// kinds, strings and escapes, nesting limits.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = qv::json;

namespace {

// "OK <compact text>" or "ERR <what()>".
std::string outcome(std::string_view text) {
  try {
    return "OK " + json::dump_compact(json::parse(text));
  } catch (const json::JsonError& e) {
    return std::string("ERR ") + e.what();
  }
}

struct Case {
  const char* input;
  const char* expected;
};

TEST(Parse, TextsAndPositions) {
  const Case cases[] = {
      {"", "ERR EOF while parsing a value at line 1 column 0"},
      {" ", "ERR EOF while parsing a value at line 1 column 1"},
      {"[", "ERR EOF while parsing a list at line 1 column 1"},
      {"{", "ERR EOF while parsing an object at line 1 column 1"},
      {"[1", "ERR EOF while parsing a list at line 1 column 2"},
      {"[1,", "ERR EOF while parsing a value at line 1 column 3"},
      {"[1,]", "ERR trailing comma at line 1 column 4"},
      {"[1 2]", "ERR expected `,` or `]` at line 1 column 4"},
      {"{\"a\"", "ERR EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "ERR EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "ERR EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,}", "ERR trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "ERR expected `:` at line 1 column 6"},
      {"{1:2}", "ERR key must be a string at line 1 column 2"},
      {"{,}", "ERR key must be a string at line 1 column 2"},
      {"[,1]", "ERR expected value at line 1 column 2"},
      {"nul", "ERR EOF while parsing a value at line 1 column 3"},
      {"nulx", "ERR expected ident at line 1 column 4"},
      {"tru", "ERR EOF while parsing a value at line 1 column 3"},
      {"falsy", "ERR expected ident at line 1 column 5"},
      {"01", "ERR invalid number at line 1 column 2"},
      {"-", "ERR EOF while parsing a value at line 1 column 1"},
      {"-x", "ERR invalid number at line 1 column 2"},
      {"1.", "ERR EOF while parsing a value at line 1 column 2"},
      {"1.x", "ERR invalid number at line 1 column 3"},
      {"1e", "ERR EOF while parsing a value at line 1 column 2"},
      {"1ex", "ERR invalid number at line 1 column 3"},
      {"1e+", "ERR EOF while parsing a value at line 1 column 3"},
      {"1.5e3", "OK 1500.0"},
      {"-0", "OK -0.0"},
      {"-0.0", "OK -0.0"},
      {"1e400", "ERR number out of range at line 1 column 5"},
      {"-1e400", "ERR number out of range at line 1 column 6"},
      {"1e-400", "OK 0.0"},
      {"18446744073709551615", "OK 18446744073709551615"},
      {"18446744073709551616", "OK 1.8446744073709552e19"},
      {"-9223372036854775808", "OK -9223372036854775808"},
      {"-9223372036854775809", "OK -9.223372036854776e18"},
      {"NaN", "ERR expected value at line 1 column 1"},
      {"Infinity", "ERR expected value at line 1 column 1"},
      {"-Infinity", "ERR invalid number at line 1 column 2"},
      {"\"abc", "ERR EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "ERR invalid escape at line 1 column 4"},
      {"\"a\\u12\"", "ERR EOF while parsing a string at line 1 column 7"},
      {"\"a\\u12g4\"", "ERR invalid escape at line 1 column 8"},
      {"\"\\ud800\"", "ERR unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "ERR lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "ERR lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "ERR unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\ude00\"", "OK \"\xf0""\x9f""\x98""\x80""\""},
      {"\"a\nb\"", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\x01""\"", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1]x", "ERR trailing characters at line 1 column 4"},
      {"[1] x", "ERR trailing characters at line 1 column 5"},
      {"{} {}", "ERR trailing characters at line 1 column 4"},
      {"\n\n  [1,\n  2,,]", "ERR expected value at line 4 column 5"},
      {"[\n\"a\",\n\"b\" \"c\"]", "ERR expected `,` or `]` at line 3 column 5"},
      {"\xef""\xbb""\xbf""[]", "ERR expected value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "OK {\"a\":2}"},
      {"  123  ", "OK 123"},
      {"1.7976931348623157e308", "OK 1.7976931348623157e308"},
      {"0.1", "OK 0.1"},
      {"5e-324", "OK 5e-324"},
      {"2.2250738585072014e-308", "OK 2.2250738585072014e-308"},
      {"123456789012345678901234567890", "OK 1.2345678901234568e29"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

TEST(Parse, NumberKinds) {
  EXPECT_TRUE(json::parse("0").is_number_unsigned());
  EXPECT_TRUE(json::parse("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(json::parse("-1").is_number_integer());
  EXPECT_FALSE(json::parse("-1").is_number_unsigned());
  EXPECT_TRUE(json::parse("1.0").is_number_float());
  EXPECT_TRUE(json::parse("1e2").is_number_float());
  const json::Value neg_zero = json::parse("-0");
  ASSERT_TRUE(neg_zero.is_number_float());
  EXPECT_TRUE(std::signbit(neg_zero.get<double>()));
  EXPECT_EQ(json::parse("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
}

TEST(Parse, DoublesReadBackExactly) {
  // Correct rounding: the shortest text of a double reads back to the same bits.
  const double values[] = {0.1, 0.30000000000000004, 1e22, 1e23, 2.2250738585072014e-308, 4.9e-324,
                           1.7976931348623157e308, 123456.789e-10, 9007199254740993.0, 0.7f};
  for (double v : values) {
    const std::string text = json::format_f64(v);
    EXPECT_EQ(json::parse(text).get<double>(), v) << text;
  }
}

TEST(Parse, EscapesDecode) {
  EXPECT_EQ(json::parse(R"("\"\\\/\b\f\n\r\t")").get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(json::parse(R"("\u00e9\u20AC\ud83d\ude00")").get<std::string>(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(json::parse(R"("\u0000")").get<std::string>(), std::string(1, '\0'));
  // DEL and non-ASCII pass through unescaped input unchanged.
  EXPECT_EQ(json::parse("\"\x7f\xc3\xa9\"").get<std::string>(), "\x7f\xc3\xa9");
}

TEST(Parse, InvalidUtf8InStringIsRejected) {
  EXPECT_EQ(outcome("\"a\xff\""), "ERR invalid unicode code point at line 1 column 4");
  EXPECT_EQ(outcome("[\"\xc3\"]"), "ERR invalid unicode code point at line 1 column 4");
}

TEST(Parse, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nested(127)).is_array());
  EXPECT_EQ(outcome(nested(128)), "ERR recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome(objects), "ERR recursion limit exceeded at line 1 column 636");
  // A custom limit.
  EXPECT_THROW(json::parse(nested(10), {.depth_limit = 10}), json::JsonError);
  EXPECT_NO_THROW(json::parse(nested(9), {.depth_limit = 10}));
}

TEST(Parse, ErrorParts) {
  try {
    json::parse("{\n  \"a\": tru }");
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.message(), "expected ident");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 11u);
    EXPECT_EQ(e.category(), json::JsonError::Category::Syntax);
  }
  try {
    json::parse("[1,");
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.category(), json::JsonError::Category::Eof);
  }
  const json::JsonError custom = json::missing_field("x");
  EXPECT_FALSE(custom.has_position());
  EXPECT_STREQ(custom.what(), "missing field `x`");
  EXPECT_STREQ(custom.with_position(3, 7).what(), "missing field `x` at line 3 column 7");
}

}  // namespace
