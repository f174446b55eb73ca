// Structural equality, path look-up and integer kinds.
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace json = qv::json;

namespace {

TEST(Equal, Table) {
  const struct {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"-1", "-1", true},
      {"0", "-0", false},
      {"0.0", "-0.0", true},
      {"\"a\"", "\"A\"", false},
      {"null", "false", false},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {"{\"a\":1,\"b\":[1.5]}", "{\"b\":[1.5],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"{\"a\":1}", "{\"b\":1}", false},
      {"{\"a\":[1]}", "{\"a\":[1.0]}", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equal(json::parse(c.a), json::parse(c.b)), c.eq) << c.a << " vs " << c.b;
  }
}

TEST(Equal, SignednessDoesNotMatter) {
  // Values built in code hold non-negative numbers as signed.
  EXPECT_TRUE(json::equal(json::Value(5), json::parse("5")));
  EXPECT_TRUE(json::equal(json::Value(std::int64_t{-3}), json::parse("-3")));
  EXPECT_FALSE(json::equal(json::Value(std::int64_t{-1}), json::Value(UINT64_MAX)));
  EXPECT_FALSE(json::equal(json::Value(5), json::Value(5.0)));
  const double nan = std::nan("");
  EXPECT_FALSE(json::equal(json::Value(nan), json::Value(nan)));
}

TEST(Pointer, Table) {
  const json::Value doc =
      json::parse(R"({"a":{"b":[10,20,{"c":"x"}]},"":1,"s/t":2,"m~n":3,"0":"zero","arr":[5],"n":null})");
  const struct {
    const char* path;
    const char* want;  // nullptr: leads nowhere
  } cases[] = {
      {"", nullptr},  // handled below: the root
      {"/a/b/0", "10"},
      {"a/b/1", "20"},
      {"/a/b/2/c", "\"x\""},
      {"/a/b/+1", "20"},
      {"/a/b/01", "20"},
      {"/a/b/3", nullptr},
      {"/a/b/-1", nullptr},
      {"/a/b/", nullptr},
      {"/a/b/+", nullptr},
      {"/a/b/1.0", nullptr},
      {"/a/b/18446744073709551616", nullptr},
      {"/s~1t", "2"},
      {"/m~0n", "3"},
      {"/0", "\"zero\""},
      {"/arr/first", nullptr},
      {"/n", "null"},
      {"/n/x", nullptr},
      {"//", nullptr},
      {"/a//b", nullptr},
  };
  EXPECT_EQ(json::pointer_get(doc, ""), &doc);
  EXPECT_EQ(json::pointer_get(doc, "/"), &doc);
  for (const auto& c : cases) {
    if (std::string_view(c.path).empty()) continue;
    const json::Value* got = json::pointer_get(doc, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_TRUE(json::equal(*got, json::parse(c.want))) << c.path;
    }
  }
  // The empty key is reached by a path whose one token is empty.
  const json::Value with_empty = json::parse(R"({"":{"":7}})");
  const json::Value* e = json::pointer_get(with_empty, "//");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->get<int>(), 7);
}

TEST(Integers, Canonical) {
  json::Value v = json::Value::object();
  v["a"] = 5;
  v["b"] = json::Value::array({-1, 0, 7});
  json::canonicalize_integers(v);
  EXPECT_TRUE(v["a"].is_number_unsigned());
  EXPECT_FALSE(v["b"][0].is_number_unsigned());
  EXPECT_TRUE(v["b"][1].is_number_unsigned());
  EXPECT_TRUE(json::integer(std::int64_t{3}).is_number_unsigned());
  EXPECT_FALSE(json::integer(std::int64_t{-3}).is_number_unsigned());
}

}  // namespace
