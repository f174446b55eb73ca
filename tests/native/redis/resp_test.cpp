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

// The same replies whether the stream brings them whole, a byte at a time
// or in random pieces.
std::string shape(const Reply& r) {
  std::string out = std::to_string(static_cast<int>(r.type)) + ":" + r.text + ":" + std::to_string(r.integer) + "[";
  for (const Reply& e : r.elements) out += shape(e) + ",";
  return out + "]";
}

std::vector<std::string> read_split(const std::string& wire, const std::vector<std::size_t>& pieces) {
  ReplyReader reader;
  std::vector<std::string> out;
  std::size_t at = 0, i = 0;
  while (at < wire.size()) {
    const std::size_t n = std::min(pieces[i++ % pieces.size()], wire.size() - at);
    reader.append(std::string_view(wire).substr(at, n));
    at += n;
    while (auto r = reader.next()) out.push_back(shape(*r));
  }
  return out;
}

TEST(Resp, ReaderResumesWhereTheStreamWasCut) {
  const std::string wire =
      "*8\r\n+OK\r\n-ERR bad\r\n:42\r\n$5\r\nhe\r\no\r\n$-1\r\n_\r\n%1\r\n+k\r\n#t\r\n"
      "|1\r\n+ttl\r\n:3\r\n=8\r\ntxt:abcd\r\n"
      "|0\r\n:7\r\n*0\r\n*-1\r\n~2\r\n*1\r\n*1\r\n$0\r\n\r\n>1\r\n(123\r\n"
      "*2\r\n|1\r\n+a\r\n+b\r\n$3\r\nxyz\r\n,1.5\r\n!4\r\nboom\r\n";
  const std::vector<std::string> whole = read_split(wire, {wire.size()});
  ASSERT_EQ(whole.size(), 7u);
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1}, {2}, {3, 1}, {7, 1, 2}, {64}}) {
    EXPECT_EQ(read_split(wire, pieces), whole) << pieces[0];
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 16; ++i) pieces.push_back(1 + rng() % 9);
    EXPECT_EQ(read_split(wire, pieces), whole) << round;
  }
}

TEST(Resp, ReaderTakesAHugeReplyByteByByte) {
  // One SCAN page of 300k keys fed one byte per read: each byte is looked
  // at a bounded number of times, or this would never end.
  constexpr std::size_t kKeys = 300000;
  std::string wire = "*2\r\n$1\r\n0\r\n*" + std::to_string(kKeys) + "\r\n";
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::string key = "quorvane:cache:k" + std::to_string(i);
    wire += "$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
  }
  wire += ":1\r\n";
  ReplyReader reader;
  std::vector<Reply> got;
  for (char c : wire) {
    reader.append(std::string_view(&c, 1));
    while (auto r = reader.next()) got.push_back(std::move(*r));
  }
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].elements.size(), 2u);
  ASSERT_EQ(got[0].elements[1].elements.size(), kKeys);
  EXPECT_EQ(got[0].elements[1].elements[kKeys - 1].text, "quorvane:cache:k" + std::to_string(kKeys - 1));
  EXPECT_EQ(got[1].integer, 1);
}

TEST(Resp, ReaderKeepsTheLimitsAcrossPieces) {
  struct Case {
    std::string wire, text;
  };
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";
  for (const auto& c : std::vector<Case>{
           {"$536870913\r\n", "Invalid reply - ParseError: bulk string over 512 MiB"},
           {"*1048577\r\n", "Invalid reply - ParseError: aggregate over a million elements"},
           {"*2\r\n$3\r\nabcd\r\n", "Invalid reply - ParseError: bulk string not ended by CRLF"},
           {"%-1\r\n", "Invalid reply - ParseError: negative length"},
           {"*1\r\n:x\r\n", "Invalid reply - ParseError: bad length or integer"},
           {"*1\r\n?\r\n", "Invalid reply - ParseError: unknown reply type"},
           {"+" + std::string(70000, 'a'), "Invalid reply - ParseError: line too long"},
           {deep + ":1\r\n", "Invalid reply - ParseError: nesting too deep"},
       }) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, c.wire.size()}) {
      ReplyReader reader;
      std::string error;
      try {
        for (std::size_t at = 0; at < c.wire.size(); at += piece) {
          reader.append(std::string_view(c.wire).substr(at, piece));
          while (reader.next()) {
          }
        }
      } catch (const RedisError& e) {
        error = e.text();
      }
      EXPECT_EQ(error, c.text) << c.wire.substr(0, 20) << " in pieces of " << piece;
    }
  }
  // An attribute chain of any length is no recursion.
  std::string chain;
  for (int i = 0; i < 100000; ++i) chain += "|0\r\n";
  chain += ":5\r\n";
  ReplyReader reader;
  reader.append(chain);
  auto r = reader.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->integer, 5);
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
  using std::chrono::milliseconds;
  std::vector<milliseconds> want = {milliseconds(100), milliseconds(200), milliseconds(400),
                                    milliseconds(800), milliseconds(1000), milliseconds(1000)};
  EXPECT_EQ(p.waits(), want);
  EXPECT_EQ(p.budget, std::chrono::seconds(5));
  EXPECT_TRUE(RetryPolicy{0}.waits().empty());
}

}  // namespace
