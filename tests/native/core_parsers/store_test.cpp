#include "core/store.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "../core/run_util.hpp"

namespace {

using qv::core::InMemoryStore;
using qv::core::Namespace;
using qv::core::SearchQuery;
using Json = nlohmann::json;

std::uint64_t g_now = 1000;
std::uint64_t fake_now() { return g_now; }

SearchQuery query(std::optional<std::string> text = std::nullopt,
                  std::vector<std::pair<std::string, Json>> matches = {}, std::optional<std::size_t> limit = {},
                  std::optional<std::size_t> offset = {}) {
  return SearchQuery{std::move(text), std::move(matches), limit, offset};
}

struct StoreFixture : ::testing::Test {
  void SetUp() override { g_now = 1000; }
  InMemoryStore store{&fake_now};
  std::vector<std::string> keys(const Namespace& prefix, const SearchQuery& q) {
    std::vector<std::string> out;
    for (const auto& item : store.search_now(prefix, q)) out.push_back(item.key);
    return out;
  }
};

TEST_F(StoreFixture, ExpiryPurgeRules) {
  store.put_now({"a"}, "k", 1, 10);
  g_now = 1009;
  EXPECT_TRUE(store.get_now({"a"}, "k").has_value());
  g_now = 1010;  // expires exactly at put + ttl
  EXPECT_FALSE(store.get_now({"a"}, "k").has_value());
  EXPECT_FALSE(store.remove_now({"a"}, "k"));  // the read purged it

  store.put_now({"a"}, "unread", 1, 0);  // already expired
  EXPECT_EQ(store.list_namespaces_now({}, std::nullopt), std::vector<Namespace>{{"a"}});
  EXPECT_TRUE(store.remove_now({"a"}, "unread"));  // never read: still there

  g_now = 2000;
  store.put_now({"a"}, "again", 1, 5);
  g_now = 3000;
  store.put_now({"a"}, "again", 2, std::nullopt);  // over the expired entry
  auto item = store.get_now({"a"}, "again");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->created_at_ms, 2000u);
  EXPECT_EQ(item->updated_at_ms, 3000u);
  EXPECT_FALSE(item->expires_at_ms);

  store.put_now({"b"}, "gone", 1, 1);
  g_now = 4000;
  EXPECT_TRUE(keys({"b"}, query()).empty());
  EXPECT_FALSE(store.remove_now({"b"}, "gone"));  // the search purged it
}

TEST_F(StoreFixture, HugeTimeToLiveSaturates) {
  store.put_now({"a"}, "k", 1, std::numeric_limits<std::uint64_t>::max());
  auto item = store.get_now({"a"}, "k");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->expires_at_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(StoreFixture, SearchFiltersAndOrder) {
  store.put_now({"a"}, "user", Json{{"user", {{"name", "x"}}}, {"list", {10, 20}}, {"a/b", 1}, {"t~", 2}}, {});
  store.put_now({"a", "b"}, "alice", Json{{"name", "alice"}}, {});
  store.put_now({"ab"}, "other", Json{{"name", "Alice"}}, {});
  store.put_now({"a"}, "float", Json{{"n", 1.0}}, {});
  store.put_now({"a"}, "int", Json{{"n", 1}}, {});
  struct Case {
    const char* label;
    Namespace prefix;
    SearchQuery query;
    std::vector<std::string> keys;
  } cases[] = {
      {"prefix is segment-wise", {"a"}, query(), {"float", "int", "user", "alice"}},
      {"empty prefix admits all", {}, query(), {"float", "int", "user", "alice", "other"}},
      {"member match", {}, query(std::nullopt, {{"/user/name", "x"}}), {"user"}},
      {"array index with zeros", {}, query(std::nullopt, {{"/list/01", 20}}), {"user"}},
      {"escaped slash and tilde", {}, query(std::nullopt, {{"/a~1b", 1}, {"/t~0", 2}}), {"user"}},
      {"root by empty path", {}, query(std::nullopt, {{"", Json{{"name", "alice"}}}}), {"alice"}},
      {"root by slash", {}, query(std::nullopt, {{"/", Json{{"name", "alice"}}}}), {"alice"}},
      {"integer never equals float", {}, query(std::nullopt, {{"/n", 1}}), {"int"}},
      {"text is case-insensitive", {}, query("ALICE"), {"alice", "other"}},
      {"text sees member names", {"a"}, query("name"), {"user", "alice"}},
      {"empty text admits all", {"a", "b"}, query(""), {"alice"}},
      {"offset and limit", {}, query(std::nullopt, {}, 1, 1), {"int"}},
      {"limit zero", {}, query(std::nullopt, {}, 0), {}},
      {"offset beyond", {}, query(std::nullopt, {}, std::nullopt, 9), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.prefix, c.query), c.keys) << c.label;

  g_now = 5000;
  store.put_now({"ab"}, "other", 0, {});  // newest update first
  EXPECT_EQ(keys({}, query()).front(), "other");
}

TEST_F(StoreFixture, ListNamespaces) {
  for (const char* k : {"1", "2"}) store.put_now({"a", "c"}, k, 1, {});
  store.put_now({"a", "b"}, "k", 1, {});
  store.put_now({"a", "b", "c"}, "k", 1, {});
  store.put_now({"a"}, "k", 1, {});
  EXPECT_EQ(store.list_namespaces_now({}, std::nullopt),
            (std::vector<Namespace>{{"a"}, {"a", "b"}, {"a", "b", "c"}, {"a", "c"}}));
  EXPECT_EQ(store.list_namespaces_now({"a", "b"}, std::nullopt), (std::vector<Namespace>{{"a", "b"}, {"a", "b", "c"}}));
  EXPECT_EQ(store.list_namespaces_now({}, 1), (std::vector<Namespace>{{"a"}}));
  EXPECT_TRUE(store.list_namespaces_now({}, 0).empty());
}

TEST_F(StoreFixture, AsyncFacadeSharesTheMap) {
  InMemoryStore copy = store;
  qv::testing::run(copy.put({"n"}, "k", Json("v"), std::nullopt));
  auto got = qv::testing::run(store.get({"n"}, "k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "v");
  EXPECT_TRUE(qv::testing::run(store.remove({"n"}, "k")));
}

TEST(SemanticValueUnwrap, Table) {
  EXPECT_EQ(qv::core::semantic_value_unwrap(Json{{"_text", "t"}}), std::make_optional(std::make_pair(std::string("t"), Json(nullptr))));
  EXPECT_EQ(qv::core::semantic_value_unwrap(Json{{"_text", "t"}, {"value", {1}}, {"_emb", {0.5}}}),
            std::make_optional(std::make_pair(std::string("t"), Json{1})));
  EXPECT_FALSE(qv::core::semantic_value_unwrap(Json{{"_text", 1}}));
  EXPECT_FALSE(qv::core::semantic_value_unwrap(Json("s")));
}

// pop removes what it returns; an expired entry it meets is removed but not returned.
TEST_F(StoreFixture, PopRemovesWhatItReturnsAndCountsHeldEntries) {
  store.put_now({"a"}, "live", 1, std::nullopt);
  store.put_now({"a"}, "stale", 2, 5);
  EXPECT_EQ(store.size(), 2u);
  g_now += 5;
  EXPECT_EQ(store.size(), 2u);  // expired but not yet met
  EXPECT_FALSE(store.pop_now({"a"}, "stale").has_value());
  EXPECT_EQ(store.size(), 1u);
  auto item = store.pop_now({"a"}, "live");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->value, Json(1));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.pop_now({"a"}, "live").has_value());
}

}  // namespace
