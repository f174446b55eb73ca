#include "stores-memory/memory_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "error/error.hpp"
#include "rt/runtime.hpp"

namespace qv {
namespace {

using core::Document;
using nlohmann::json;
using retrieval::MetadataFilter;

Document doc(std::string content, std::optional<std::string> id = std::nullopt, core::Metadata meta = {}) {
  return Document{std::move(content), std::move(id), std::move(meta), std::nullopt};
}

std::vector<std::string> add(retrieval::VectorStore& s, std::vector<Document> d, std::vector<std::vector<float>> e) {
  return rt::block_on(s.add(std::move(d), std::move(e)));
}
std::vector<Document> search(retrieval::VectorStore& s, std::vector<float> q, std::uint64_t k,
                             const MetadataFilter* f = nullptr) {
  return rt::block_on(s.similarity_search(q, k, f));
}
void remove(retrieval::VectorStore& s, std::vector<std::string> ids) {
  rt::block_on(s.remove(ids));
}
std::uint64_t len(retrieval::VectorStore& s) {
  return rt::block_on(s.len());
}

TEST(Filter, StrictJsonEquality) {
  struct Case {
    json a, b;
    bool equal;
  } cases[] = {
      {1, 1, true},
      {1, 1.0, false},  // an integer never equals a float
      {1.0, 1.0, true},
      {json(std::uint64_t{5}), json(std::int64_t{5}), true},
      {json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615ull}), false},
      {"en", "en", true},
      {"en", "EN", false},
      {true, 1, false},
      {nullptr, nullptr, true},
      {json::array({1, 2}), json::array({1, 2}), true},
      {json::array({1, 2}), json::array({2, 1}), false},
      {json::array({1}), json::array({1.0}), false},
      {json{{"a", 1}, {"b", 2}}, json{{"b", 2}, {"a", 1}}, true},
      {json{{"a", 1}}, json{{"a", 1.0}}, false},
      {json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(retrieval::json_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(MemoryStore, FilterSelectsBeforeScoring) {
  auto s = stores::make_memory_store();
  add(*s,
      {doc("en-near", "a", {{"lang", "en"}, {"n", 1}}), doc("de", "b", {{"lang", "de"}}), doc("none", "c"),
       doc("en-far", "d", {{"lang", "en"}, {"n", 1.0}})},
      {{1, 0}, {1, 0}, {1, 0}, {0, 1}});
  auto ids = [](const std::vector<Document>& r) {
    std::vector<std::string> out;
    for (const auto& d : r) out.push_back(*d.id);
    return out;
  };
  const MetadataFilter en{{"lang", "en"}}, empty{}, int1{{"n", 1}}, float1{{"n", 1.0}}, nothing{{"lang", "fr"}};
  // k counts matching documents only: the far en document still comes back.
  EXPECT_EQ(ids(search(*s, {1, 0}, 2, &en)), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(search(*s, {1, 0}, 10, &empty).size(), 4u);
  EXPECT_EQ(ids(search(*s, {1, 0}, 10, &int1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(search(*s, {1, 0}, 10, &float1)), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(search(*s, {1, 0}, 10, &nothing).empty());
  EXPECT_TRUE(search(*s, {1, 0}, 0).empty());
  EXPECT_TRUE(search(*s, {1, 0}, 0, &en).empty());
}

TEST(MemoryStore, AddReplaceDeleteAndLengthErrors) {
  auto s = stores::make_memory_store();
  EXPECT_TRUE(rt::block_on(s->is_empty()));
  try {
    add(*s, {doc("x"), doc("y")}, {{1}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(std::string(e.what()), "invalid input: len mismatch: docs=2 embs=1");
  }
  EXPECT_EQ(len(*s), 0u);
  EXPECT_TRUE(add(*s, {}, {}).empty());

  add(*s, {doc("old", "k", {{"v", 1}})}, {{1, 0}});
  add(*s, {doc("new", "k", {{"v", 2}})}, {{0, 1}});
  EXPECT_EQ(len(*s), 1u);
  auto hit = search(*s, {0, 1}, 5);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].content, "new");
  EXPECT_EQ(hit[0].metadata.at("v"), 2);
  EXPECT_NEAR(*hit[0].score, 1.0f, 1e-6);

  // A batch repeating an id keeps the later document and lists the id twice.
  EXPECT_EQ(add(*s, {doc("1", "z"), doc("2", "z")}, {{1}, {1}}), (std::vector<std::string>{"z", "z"}));
  EXPECT_EQ(len(*s), 2u);
  remove(*s, {"k", "never", "z"});
  EXPECT_EQ(len(*s), 0u);
  EXPECT_TRUE(rt::block_on(s->is_empty()));
}

TEST(MemoryStore, GeneratedIdsNeverNameAStoredDocument) {
  auto s = stores::make_memory_store();
  std::set<std::string> live;
  // A caller id in the generated form must not be overwritten either.
  for (const auto& id : add(*s, {doc("taken", "m1")}, {{1}})) live.insert(id);
  for (int round = 0; round < 20; ++round) {
    auto ids = add(*s, {doc("a"), doc("b"), doc("c")}, {{1}, {1}, {1}});
    for (const auto& id : ids) {
      EXPECT_EQ(id[0], 'm');
      EXPECT_TRUE(live.insert(id).second) << id;
    }
    remove(*s, {ids[round % 3]});
    live.erase(ids[round % 3]);
    ASSERT_EQ(len(*s), live.size());
  }
  bool found_taken = false;
  for (const auto& d : search(*s, {1}, 1000))
    if (*d.id == "m1") found_taken = d.content == "taken";
  EXPECT_TRUE(found_taken);
}

// A short search takes exactly the head of the full order (which scores
// every candidate), scores to the bit and ties in the same order, after
// replacements and deletions have moved rows about, with and without a
// filter; rows that are not finite come last as NaN, and a query that is
// not finite finds nothing.
TEST(MemoryStore, ShortSearchesAreTheHeadOfTheFullOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const std::size_t width = 24;
  auto gaussian = [&] {
    std::vector<float> v(width);
    for (float& x : v) x = normal(rng);
    return v;
  };
  std::vector<std::vector<float>> few;
  for (int i = 0; i < 12; ++i) few.push_back(gaussian());
  auto s = stores::make_memory_store();
  std::vector<Document> docs;
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 4000; ++i) {
    std::vector<float> r = i % 3 == 0 ? few[rng() % few.size()] : gaussian();
    if (i % 97 == 0) r[i % width] = i % 2 ? nan : inf;
    if (i % 131 == 0) r.assign(width, 3e19f);
    if (i % 50 == 0) r.resize(width + 2, 1.0f);
    docs.push_back(doc(std::to_string(i), "d" + std::to_string(i), {{"part", i % 4}}));
    rows.push_back(std::move(r));
  }
  add(*s, std::move(docs), std::move(rows));
  for (int i = 0; i < 600; i += 3)
    add(*s, {doc("again", "d" + std::to_string(i), {{"part", 1}})}, {few[i % few.size()]});
  std::vector<std::string> gone;
  for (int i = 1; i < 4000; i += 7) gone.push_back("d" + std::to_string(i));
  remove(*s, gone);
  const std::uint64_t n = len(*s);
  ASSERT_EQ(n, 4000u - gone.size());

  auto bits = [](const std::vector<Document>& hits) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& d : hits) out.emplace_back(*d.id, std::bit_cast<std::uint32_t>(*d.score));
    return out;
  };
  const MetadataFilter part1{{"part", 1}};
  std::vector<std::vector<float>> queries = {few[0], few[5], gaussian(), std::vector<float>(width, 0.0f)};
  // As wide as the widened rows: the others are scored from their floats, copies tying exactly.
  queries.push_back(few[2]);
  queries.back().resize(width + 2, 0.5f);
  for (const auto& q : queries) {
    for (const MetadataFilter* f : {static_cast<const MetadataFilter*>(nullptr), &part1}) {
      const auto full = search(*s, q, n, f);
      std::size_t finite = 0;
      while (finite < full.size() && !std::isnan(*full[finite].score)) ++finite;
      ASSERT_LT(finite, full.size());
      for (std::size_t i = finite; i < full.size(); ++i) ASSERT_TRUE(std::isnan(*full[i].score)) << i;
      for (std::size_t i = 1; i < finite; ++i) ASSERT_GE(*full[i - 1].score, *full[i].score) << i;
      for (std::uint64_t k : {1, 4, 10, 33}) {
        auto head = bits(full);
        head.resize(k);
        EXPECT_EQ(bits(search(*s, q, k, f)), head) << k;
      }
    }
  }
  for (const auto& q : {std::vector<float>(width, nan), std::vector<float>(width, 3e19f)}) {
    EXPECT_TRUE(search(*s, q, 10).empty());
    EXPECT_TRUE(search(*s, q, 10, &part1).empty());
  }
}

TEST(MemoryStore, ConcurrentWritersAndReadersSeeConsistentDocuments) {
  auto s = stores::make_memory_store();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 40);
        add(*s, {doc("content of " + id, id, {{"writer", w}})}, {{float(i % 7) + 1, float(w)}});
        if (i % 3 == 0) remove(*s, {"w" + std::to_string(w) + "-" + std::to_string((i + 13) % 40)});
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      const MetadataFilter f{{"writer", 1}};
      while (!stop) {
        for (const auto& d : search(*s, {1, 1}, 50, &f))
          if (d.content != "content of " + *d.id || d.metadata.at("writer") != 1) ++bad;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(len(*s), 80u);
}

}  // namespace
}  // namespace qv

#include "retrieval/docstore.hpp"

namespace qv {
namespace {

TEST(MemoryDocStore, LaterPairWinsAndMissingIdsGiveNothing) {
  retrieval::MemoryDocStore s;
  rt::block_on(s.put_many({{"a", doc("a1")}, {"b", doc("b1", "b", {{"k", 1}})}, {"a", doc("a2")}}));
  EXPECT_EQ(s.size(), 2u);
  auto got = rt::block_on(s.get_many({"b", "zz", "a", "b"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], doc("b1", "b", {{"k", 1}}));
  EXPECT_FALSE(got[1].has_value());
  EXPECT_EQ(got[2]->content, "a2");
  EXPECT_EQ(got[3], got[0]);
}

}  // namespace
}  // namespace qv
