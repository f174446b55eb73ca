// The RESP reader's limits and shapes, the URL rules and the retry waits.
#include <gtest/gtest.h>

#include <random>

#include "redis/client.hpp"
#include "redis/resp.hpp"
#include "redis/url.hpp"

namespace {

using namespace qv::redis;

std::optional<Reply> parse_all(std::string_view s, std::size_t& used) { return parse_reply(s, used); }

TEST(Resp, ParsesEveryTypeAndWaitsForMore) {
  const std::string wire =
      "*8\r\n+OK\r\n-ERR bad\r\n:42\r\n$5\r\nhe\r\no\r\n$-1\r\n_\r\n%1\r\n+k\r\n#t\r\n"
      "|1\r\n+ttl\r\n:3\r\n=8\r\ntxt:abcd\r\n";
  std::size_t used = 0;
  for (std::size_t cut = 0; cut < wire.size(); ++cut) EXPECT_FALSE(parse_all(wire.substr(0, cut), used)) << cut;
  auto r = parse_all(wire + "+next\r\n", used);
  ASSERT_TRUE(r);
  EXPECT_EQ(used, wire.size());
  ASSERT_EQ(r->elements.size(), 8u);
  EXPECT_EQ(r->elements[0].type, Reply::Type::Status);
  EXPECT_EQ(r->elements[1].type, Reply::Type::Error);
  EXPECT_EQ(r->elements[1].text, "ERR bad");
  EXPECT_EQ(r->elements[2].integer, 42);
  EXPECT_EQ(r->elements[3].text, "he\r\no");  // binary-safe
  EXPECT_EQ(r->elements[4].type, Reply::Type::Nil);
  EXPECT_EQ(r->elements[5].type, Reply::Type::Nil);
  EXPECT_EQ(r->elements[6].type, Reply::Type::Map);
  EXPECT_EQ(r->elements[6].elements.size(), 2u);  // one pair
  EXPECT_EQ(r->elements[7].type, Reply::Type::Verbatim);  // the attribute before it is skipped
  EXPECT_EQ(r->elements[7].text, "abcd");
}

TEST(Resp, ViolationsAreErrorsNotCrashes) {
  const std::vector<std::string> bad = {
      "$536870913\r\n",         // over 512 MiB
      "*1048577\r\n",           // over a million elements
      "$3\r\nabcd\r\n",         // no CRLF after the data
      "$-2\r\n", "*-5\r\n", ":12x\r\n", "?\r\n", "#x\r\n", "$\r\n",
      std::string(70000, 'a'),  // a header line that never ends
  };
  for (const auto& b : bad) {
    std::size_t used = 0;
    EXPECT_THROW(parse_all(b, used), RedisError) << b.substr(0, 20);
  }
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  std::size_t used = 0;
  EXPECT_THROW(parse_all(deep, used), RedisError);
  // A huge announced count reserves nothing before the elements arrive.
  EXPECT_FALSE(parse_all("*1000000\r\n:1\r\n", used));
}

TEST(Resp, FuzzedInputNeverCrashes) {
  std::mt19937 rng(1234);
  const std::string alphabet = "*$%~>|+-:_#,(!=\r\n0123456789-abc";
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    std::size_t used = 0;
    try {
      auto r = parse_all(s, used);
      if (r) {
        EXPECT_LE(used, s.size());
      }
    } catch (const RedisError&) {
    }
  }
}

TEST(Resp, EncodesCommandsBinarySafe) {
  EXPECT_EQ(encode_command({"GET", std::string("a\0b", 3)}), std::string("*2\r\n$3\r\nGET\r\n$3\r\na\0b\r\n", 22));
}

TEST(Url, Rules) {
  auto u = parse_url("redis://al%69ce:p%40ss@Example.COM:7000//12/?protocol=resp3&other=1");
  EXPECT_FALSE(u.tls);
  EXPECT_EQ(u.host, "example.com");
  EXPECT_EQ(u.port, 7000);
  EXPECT_EQ(u.username, "alice");
  EXPECT_EQ(u.password, "p@ss");
  EXPECT_EQ(u.db, 12);
  EXPECT_EQ(u.protocol, 3);
  auto d = parse_url("rediss://[::1]");
  EXPECT_TRUE(d.tls);
  EXPECT_EQ(d.host, "::1");
  EXPECT_EQ(d.port, 6379);
  EXPECT_EQ(d.db, 0);
  EXPECT_EQ(d.protocol, 2);
  EXPECT_FALSE(d.username);
  EXPECT_EQ(parse_url("redis://h/-3").db, -3);
  EXPECT_EQ(parse_url("redis://:pw@h").password, "pw");
  EXPECT_FALSE(parse_url("redis://:pw@h").username);
  try {
    parse_url("redis://h/x");
    FAIL();
  } catch (const RedisError& e) {
    EXPECT_STREQ(e.what(), "Invalid database number- InvalidClientConfig");
  }
}

TEST(Retry, WaitsGrowToTheCap) {
  RetryPolicy p;
  std::vector<std::chrono::milliseconds> want = {std::chrono::seconds(1), std::chrono::seconds(60),
                                                 std::chrono::seconds(60), std::chrono::seconds(60),
                                                 std::chrono::seconds(60), std::chrono::seconds(60)};
  EXPECT_EQ(p.waits(), want);
  EXPECT_TRUE(RetryPolicy{0}.waits().empty());
}

}  // namespace
