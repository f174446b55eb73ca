// MessagePack bytes (golden vectors from the Python msgpack package) and the
// decoder's acceptance rules.
#include <gtest/gtest.h>

#include "json/msgpack.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace json = qv::json;
namespace mp = qv::json::msgpack;

namespace {

std::string hex(const mp::Bytes& b, std::size_t limit = SIZE_MAX) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size() && i < limit; ++i) {
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

mp::Bytes unhex(std::string_view h) {
  mp::Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

void expect_bytes(const json::Value& v, std::string_view prefix, std::size_t size, const std::string& label) {
  const mp::Bytes b = mp::encode(v);
  EXPECT_EQ(b.size(), size) << label;
  EXPECT_EQ(hex(b, prefix.size() / 2), prefix) << label;
  // Every encoded value decodes back to an equal value of the same kinds.
  EXPECT_TRUE(json::equal(mp::decode(b), v)) << label;
}

TEST(Msgpack, GoldenVectors) {
  const struct {
    const char* json;
    const char* prefix;
    std::size_t size;
  } cases[] = {
      {"null", "c0", 1},
      {"false", "c2", 1},
      {"true", "c3", 1},
      {"0", "00", 1},
      {"127", "7f", 1},
      {"128", "cc80", 2},
      {"255", "ccff", 2},
      {"256", "cd0100", 3},
      {"65535", "cdffff", 3},
      {"65536", "ce00010000", 5},
      {"4294967295", "ceffffffff", 5},
      {"4294967296", "cf0000000100000000", 9},
      {"18446744073709551615", "cfffffffffffffffff", 9},
      {"-1", "ff", 1},
      {"-32", "e0", 1},
      {"-33", "d0df", 2},
      {"-128", "d080", 2},
      {"-129", "d1ff7f", 3},
      {"-32768", "d18000", 3},
      {"-32769", "d2ffff7fff", 5},
      {"-2147483648", "d280000000", 5},
      {"-2147483649", "d3ffffffff7fffffff", 9},
      {"-9223372036854775808", "d38000000000000000", 9},
      {"0.5", "cb3fe0000000000000", 9},
      {"1.0", "cb3ff0000000000000", 9},
      {"-1.5", "cbbff8000000000000", 9},
      {"1e+300", "cb7e37e43c8800759c", 9},
      {"5e-324", "cb0000000000000001", 9},
      {"\"\"", "a0", 1},
      {"\"hi\"", "a26869", 3},
      {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", "bf6161616161616161616161616161616161616161616161", 32},
      {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", "d92061616161616161616161616161616161616161616161", 34},
      {"\"\xc3""\xa9""\"", "a2c3a9", 3},
      {"[]", "90", 1},
      {"[1,2]", "920102", 3},
      {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]", "9f000102030405060708090a0b0c0d0e", 16},
      {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "dc0010000102030405060708090a0b0c0d0e0f", 19},
      {"{}", "80", 1},
      {"{\"a\":1}", "81a16101", 4},
      {"{\"a\":[1,-1,0.5]}", "81a1619301ffcb3fe0000000000000", 15},
      {"{\"n\":300,\"s\":\"hi\"}", "82a16ecd012ca173a26869", 11},
      {"{\"a\":-1.5,\"b\":1}", "82a161cbbff8000000000000a16201", 15},
      {"{\"k00\":0,\"k01\":1,\"k02\":2,\"k03\":3,\"k04\":4,\"k05\":5,\"k06\":6,\"k07\":7,\"k08\":8,\"k09\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15}", "de0010a36b303000a36b303101a36b303202a36b303303a3", 83},
      {"{\"B\":1,\"a\":2,\"\xc3""\xa9""\":3}", "83a14201a16102a2c3a903", 11},
      {"[[[]]]", "919190", 3},
      {"{\"x\":{\"y\":null}}", "81a17881a179c0", 7},
  };
  for (const auto& c : cases) expect_bytes(json::parse(c.json), c.prefix, c.size, c.json);
}

TEST(Msgpack, LongStringsAndArrays) {
  expect_bytes(json::Value(std::string(255, 'a')), "d9ff6161", 257, "str 255");
  expect_bytes(json::Value(std::string(256, 'a')), "da01006161", 259, "str 256");
  expect_bytes(json::Value(std::string(65535, 'a')), "daffff6161", 65538, "str 65535");
  expect_bytes(json::Value(std::string(65536, 'a')), "db000100006161", 65541, "str 65536");
  json::Value big = json::Value::array();
  for (std::uint64_t i = 0; i < 65536; ++i) big.push_back(i);
  expect_bytes(big, "dd00010000000102", 196229, "array 65536");
}

TEST(Msgpack, SignedValuesBuiltInCode) {
  // A non-negative number held as signed still takes the unsigned forms.
  EXPECT_EQ(hex(mp::encode(json::Value(200))), "ccc8");
  EXPECT_EQ(hex(mp::encode(json::Value(70000))), "ce00011170");
  EXPECT_EQ(hex(mp::encode(json::Value(-33))), "d0df");
  EXPECT_EQ(hex(mp::encode(json::Value(std::nan("")))), "c0");
}

TEST(Msgpack, LowLevelEncoder) {
  mp::Bytes out;
  mp::Encoder e(out);
  e.array_header(2);
  e.str("text");
  e.map_header(0);
  e.boolean(true);
  e.nil();
  e.sint(-1);
  e.uint(300);
  e.f64(0.5);
  const std::uint8_t raw[] = {1, 2};
  e.bin(raw);
  EXPECT_EQ(hex(out), "92a47465787480c3c0ffcd012ccb3fe0000000000000c4020102");
}

TEST(Msgpack, DecodeAcceptsLongerFormsAndFloat32) {
  const struct {
    const char* bytes;
    const char* json;
  } cases[] = {
      {"cc05", "5"},
      {"cd0005", "5"},
      {"cf0000000000000005", "5"},
      {"d005", "5"},
      {"d3ffffffffffffffff", "-1"},
      {"d1ff80", "-128"},
      {"ca3f000000", "0.5"},
      {"ca3f333333", "0.699999988079071"},
      {"d90161", "\"a\""},
      {"dc0001c0", "[null]"},
      {"de0001a16101", "{\"a\":1}"},
      {"82a16101a16102", "{\"a\":2}"},
      {"cb7ff0000000000000", "null"},
  };
  for (const auto& c : cases) {
    const json::Value v = mp::decode(unhex(c.bytes));
    EXPECT_TRUE(json::equal(v, json::parse(c.json))) << c.bytes;
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      EXPECT_TRUE(v.is_number_unsigned()) << c.bytes;
    }
  }
}

TEST(Msgpack, DecodeRejects) {
  const char* cases[] = {
      "c4026162",      // bin 8
      "c5000161",      // bin 16
      "d40100",        // fixext 1
      "c70101ff",      // ext 8
      "c1",            // never used
      "8101c0",        // map key that is not a string
      "81c0c0",        // nil key
      "a2ff61",        // invalid UTF-8
      "",              // nothing
      "a3616263ff",    // trailing byte
      "92c0",          // array cut short
      "dd7fffffff",    // a count far beyond the input
      "cd01",          // truncated number
      "df7fffffffa161",
  };
  for (const char* c : cases) EXPECT_THROW(mp::decode(unhex(c)), mp::DecodeError) << c;
  EXPECT_NO_THROW(mp::decode(unhex("c0c0"), {.allow_trailing = true}));
}

TEST(Msgpack, DepthLimit) {
  // Objects and arrays alternating, `levels` containers in all.
  auto nested = [](int levels) {
    json::Value v = json::Value::array();
    for (int i = 1; i < levels; ++i) {
      json::Value outer = i % 2 ? json::Value::object() : json::Value::array();
      if (outer.is_object()) outer["a"] = std::move(v);
      else outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  EXPECT_NO_THROW(mp::decode(mp::encode(nested(1023))));
  EXPECT_THROW(mp::decode(mp::encode(nested(1024))), mp::DecodeError);
  EXPECT_NO_THROW(mp::decode(mp::encode(nested(1024)), {.max_depth = 1024}));
}

}  // namespace
