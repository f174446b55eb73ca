#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "error/error.hpp"
#include "fakes.hpp"
#include "retrieval/eval.hpp"
#include "retrieval/mmr_retriever.hpp"
#include "retrieval/multi_vector.hpp"
#include "retrieval/parent.hpp"
#include "retrieval/time_weighted.hpp"
#include "retrieval/transformers.hpp"
#include "rt/runtime.hpp"
#include "stores-memory/memory_store.hpp"

namespace qv {
namespace {

using core::Document;
using test::doc;
using test::ids_of;

// Embeds a text as (count of 'a', count of 'b', length); counts calls and
// batch sizes; optionally returns one vector short.
class CountingEmbeddings final : public core::Embeddings {
 public:
  mutable std::mutex mu;
  mutable std::vector<std::size_t> batches;
  mutable int queries = 0;
  bool short_by_one = false;
  int wait_for_peers = 0;  // hold each call until this many are in flight (bounded)
  mutable std::atomic<int> in_flight{0}, peak{0};

  std::string_view name() const noexcept override { return "counting"; }
  std::size_t dimensions() const noexcept override { return 3; }
  static core::Vector vec(const std::string& t) {
    return {static_cast<float>(std::count(t.begin(), t.end(), 'a')),
            static_cast<float>(std::count(t.begin(), t.end(), 'b')), 1.0f};
  }
  boost::asio::awaitable<core::Vector> embed_query(std::string text) const override {
    {
      std::lock_guard l(mu);
      queries += 1;
    }
    co_return vec(text);
  }
  boost::asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    {
      std::lock_guard l(mu);
      batches.push_back(texts.size());
    }
    const int now = ++in_flight;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    for (int i = 0; i < 1000 && in_flight.load() < wait_for_peers; ++i) co_await test::sleep_ms(5);
    --in_flight;
    std::vector<core::Vector> out;
    for (const auto& t : texts) out.push_back(vec(t));
    if (short_by_one && !out.empty()) out.pop_back();
    co_return out;
  }
};

// One child per line of the parent, carrying a stale parent id and an id.
class LineSplitter final : public splitters::ChildSplitter {
 public:
  std::vector<Document> split_document(const Document& parent) const override {
    std::vector<Document> out;
    std::size_t start = 0;
    while (start <= parent.content.size()) {
      std::size_t end = parent.content.find('\n', start);
      if (end == std::string::npos) end = parent.content.size();
      if (end > start) {
        Document c = doc(parent.content.substr(start, end - start), "child-id");
        c.metadata = parent.metadata;
        c.metadata["__parent_id"] = "stale";
        out.push_back(std::move(c));
      }
      start = end + 1;
    }
    return out;
  }
};

bool is_uuid(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

TEST(Parent, IndexesAndReturnsDistinctParents) {
  auto emb = std::make_shared<CountingEmbeddings>();
  auto store = stores::make_memory_store();
  auto parents = std::make_shared<retrieval::MemoryDocStore>();
  retrieval::ParentDocumentRetriever r(std::make_shared<LineSplitter>(), store, emb, parents, 0);
  EXPECT_TRUE(rt::block_on(r.index_documents({})).empty());
  EXPECT_TRUE(emb->batches.empty());
  Document p1 = doc("aaa\naab", "p1");
  p1.metadata["lang"] = "en";
  auto ids = rt::block_on(r.index_documents({p1, doc("bbb\nbb"), doc("", "empty")}));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "p1");
  EXPECT_TRUE(is_uuid(ids[1])) << ids[1];
  EXPECT_EQ(ids[2], "empty");
  EXPECT_EQ(emb->batches, std::vector<std::size_t>{4});  // one batch for all children
  EXPECT_EQ(rt::block_on(store->len()), 4u);
  EXPECT_EQ(parents->size(), 3u);
  // Children carry the parent id (not the splitter's), no id of their own.
  auto all = rt::block_on(store->similarity_search(std::vector<float>{1, 0, 1}, 10, nullptr));
  for (const auto& c : all) {
    EXPECT_NE(c.metadata.at("__parent_id"), "stale");
    EXPECT_NE(c.id, std::optional<std::string>("child-id"));
  }
  auto hits = rt::block_on(r.retrieve("aaa", 1));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(*hits[0].id, "p1");
  EXPECT_FALSE(hits[0].score.has_value());
  EXPECT_EQ(hits[0].metadata.at("lang"), "en");
  EXPECT_EQ(ids_of(rt::block_on(r.retrieve("aaa", 5))).size(), 2u);
  const int queries = emb->queries;
  EXPECT_TRUE(rt::block_on(r.retrieve("aaa", 0)).empty());
  EXPECT_EQ(emb->queries, queries);
}

TEST(Parent, CountMismatchLeavesParentsStored) {
  auto emb = std::make_shared<CountingEmbeddings>();
  emb->short_by_one = true;
  auto store = stores::make_memory_store();
  auto parents = std::make_shared<retrieval::MemoryDocStore>();
  retrieval::ParentDocumentRetriever r(std::make_shared<LineSplitter>(), store, emb, parents, 4);
  try {
    rt::block_on(r.index_documents({doc("a\nb\nc\nd", "p")}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "other: embed_documents returned 3 embeddings for 4 children");
  }
  EXPECT_EQ(parents->size(), 1u);
  EXPECT_EQ(rt::block_on(store->len()), 0u);
}

// A store that answers a fixed hit list and records k.
class ScriptedStore final : public retrieval::VectorStore {
 public:
  std::vector<Document> hits;
  mutable std::uint64_t asked = 0;
  boost::asio::awaitable<std::vector<std::string>> add(std::vector<Document>, std::vector<std::vector<float>>) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<std::vector<Document>> similarity_search(std::span<const float>, std::uint64_t k,
                                                                  const retrieval::MetadataFilter*) override {
    asked = k;
    co_return hits;
  }
  boost::asio::awaitable<void> remove(std::span<const std::string>) override { co_return; }
  boost::asio::awaitable<std::uint64_t> len() override { co_return hits.size(); }
};

Document child_of(std::optional<nlohmann::json> parent, float score) {
  Document d = doc("c", std::nullopt, score);
  if (parent) d.metadata["__parent_id"] = *parent;
  return d;
}

TEST(Parent, WalkStopsAtKDistinctIds) {
  auto store = std::make_shared<ScriptedStore>();
  store->hits = {child_of("p1", 0.9f), child_of("p1", 0.8f), child_of("p2", 0.7f), child_of(std::nullopt, 0.6f),
                 child_of(7, 0.5f), child_of("p3", 0.4f)};
  auto parents = std::make_shared<retrieval::MemoryDocStore>();
  rt::block_on(parents->put_many({{"p1", doc("one", "p1")}, {"p3", doc("three", "p3")}}));
  auto emb = std::make_shared<CountingEmbeddings>();
  EXPECT_EQ(ids_of(rt::block_on(retrieval::retrieve_parents(emb, store, parents, 4, "q", 2))),
            std::vector<std::string>{"p1"});  // p2 is missing from the store
  EXPECT_EQ(store->asked, 16u);
  EXPECT_EQ(ids_of(rt::block_on(retrieval::retrieve_parents(emb, store, parents, 4, "q", 5))),
            (std::vector<std::string>{"p1", "p3"}));
  EXPECT_EQ(store->asked, 20u);
  rt::block_on(retrieval::retrieve_parents(emb, store, parents, 4, "q", std::uint64_t{1} << 62));
  EXPECT_EQ(store->asked, ~std::uint64_t{0});
}

TEST(MultiVector, ChunksEmbedConcurrentlyInTextOrder) {
  auto emb = std::make_shared<CountingEmbeddings>();
  emb->wait_for_peers = 3;
  auto store = stores::make_memory_store();
  auto parents = std::make_shared<retrieval::MemoryDocStore>();
  retrieval::MultiVectorRetriever r(store, emb, parents, 4, 1024, 4);
  EXPECT_TRUE(rt::block_on(r.index({})).empty());
  std::vector<std::string> persp;
  for (int i = 0; i < 2500; ++i) persp.push_back(i == 7 ? std::string(" a ") : "b");
  persp.push_back("   ");
  persp.push_back("");
  Document parent = doc("whole", std::nullopt);
  parent.metadata["m"] = 1;
  auto ids = rt::block_on(r.index({{parent, persp}, {doc("blank", "p2"), {" ", "\t"}}}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(is_uuid(ids[0]));
  std::vector<std::size_t> sizes = emb->batches;
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{452, 1024, 1024}));
  EXPECT_EQ(emb->peak, 3);
  EXPECT_EQ(rt::block_on(store->len()), 2500u);
  // The untrimmed " a " child finds its parent, whose metadata is kept.
  auto hits = rt::block_on(r.retrieve("aaaa", 1));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(*hits[0].id, ids[0]);
  EXPECT_EQ(hits[0].metadata.at("m"), 1);
  auto got = rt::block_on(store->similarity_search(std::vector<float>{1, 0, 0}, 1, nullptr));
  EXPECT_EQ(got[0].content, " a ");
  EXPECT_EQ(got[0].metadata.size(), 1u);
  EXPECT_EQ(parents->size(), 2u);
}

TEST(MultiVector, ZeroChunkSizeIsOneCallAndMismatchFails) {
  auto emb = std::make_shared<CountingEmbeddings>();
  auto store = stores::make_memory_store();
  auto parents = std::make_shared<retrieval::MemoryDocStore>();
  retrieval::MultiVectorRetriever one(store, emb, parents, 0, 0, 0);
  rt::block_on(one.index({{doc("x"), {"a", "b", "ab"}}}));
  EXPECT_EQ(emb->batches, std::vector<std::size_t>{3});
  emb->short_by_one = true;
  retrieval::MultiVectorRetriever bad(store, emb, parents, 4, 0, 4);
  try {
    rt::block_on(bad.index({{doc("x"), {"a", "b"}}}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("expected 2 embeddings, got 1"), std::string::npos) << e.what();
  }
}

TEST(TimeWeighted, RecencyAndStamping) {
  auto emb = std::make_shared<CountingEmbeddings>();
  auto store = std::make_shared<ScriptedStore>();
  std::int64_t now = 1'000'000'000;
  retrieval::TimeWeightedRetriever r(emb, store, [&] { return now; });
  store->hits = {doc("old", "old", 0.8f), doc("new", "new", 0.8f), doc("anon", std::nullopt, 0.1f)};
  rt::block_on(r.add_documents({}, {}));
  // Stamp "old" 24 hours ago through a first retrieval.
  now -= 24 * 3600000LL;
  store->hits = {doc("old", "old", 0.8f)};
  rt::block_on(r.retrieve("q", 1));
  now += 24 * 3600000LL;
  store->hits = {doc("old", "old", 0.8f), doc("new", "new", 0.8f), doc("anon", std::nullopt)};
  auto out = rt::block_on(r.retrieve("q", 2));
  EXPECT_EQ(store->asked, 8u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].id, "new");
  EXPECT_NEAR(*out[0].score, 1.8f, 1e-6);
  EXPECT_NEAR(*out[1].score - 0.8f, 0.7857f, 1e-4);  // 0.99^24
  auto log = r.access_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (std::pair<std::string, std::int64_t>{"new", now}));
  EXPECT_EQ(log[1], (std::pair<std::string, std::int64_t>{"old", now}));
  // k = 0 fetches 0 and stamps nothing; decay 1 zeroes everything but now.
  EXPECT_TRUE(rt::block_on(r.retrieve("q", 0)).empty());
  r.set_decay_rate(2.0f);
  now += 1;
  store->hits = {doc("old", "old", 0.5f), doc("x", "x", 0.2f)};
  auto decayed = rt::block_on(r.retrieve("q", 2));
  EXPECT_EQ(*decayed[0].id, "x");
  EXPECT_FLOAT_EQ(*decayed[1].score, 0.5f);
}

TEST(TimeWeighted, AddStampsStoreIdsAndFailuresTouchNothing) {
  auto emb = std::make_shared<CountingEmbeddings>();
  auto store = stores::make_memory_store();
  retrieval::TimeWeightedRetriever r(emb, store, [] { return std::int64_t{42}; });
  auto ids = rt::block_on(r.add_documents({doc("b", "b"), doc("a", "a")}, {{1, 0, 1}, {0, 1, 1}}));
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"}));
  auto log = r.access_log();
  EXPECT_EQ(log, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 42}, {"b", 42}}));
  EXPECT_THROW(rt::block_on(r.add_documents({doc("c", "c")}, {})), Error);
  EXPECT_EQ(r.access_log().size(), 2u);
}

// ---- MMR and transformers ----

TEST(Mmr, WorkedExampleAndLambdaEdges) {
  std::vector<Document> c = {doc("d0"), doc("d1"), doc("d2")};
  std::vector<std::vector<float>> e = {{1, 0}, {1, 0}, {0.6f, 0.8f}};
  EXPECT_EQ(ids_of(retrieval::mmr_select({1, 0}, c, e, 2, 0.3f)), (std::vector<std::string>{"d0", "d2"}));
  EXPECT_EQ(ids_of(retrieval::mmr_select({1, 0}, c, e, 2, 1.0f)), (std::vector<std::string>{"d0", "d1"}));
  EXPECT_EQ(ids_of(retrieval::mmr_select({1, 0}, c, e, 2, 2.0f)), (std::vector<std::string>{"d0", "d1"}));
  // lambda 0: lowest index first, then the least similar.
  EXPECT_EQ(ids_of(retrieval::mmr_select({1, 0}, c, e, 3, -1.0f)), (std::vector<std::string>{"d0", "d2", "d1"}));
  EXPECT_TRUE(retrieval::mmr_select({1, 0}, c, e, 0, 0.5f).empty());
  // A wider embedding is never eligible.
  e[0] = {1, 0, 0};
  EXPECT_EQ(ids_of(retrieval::mmr_select({1, 0}, c, e, 5, 1.0f)), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_THROW(retrieval::mmr_select({1, 0}, c, {{1, 0}}, 0, 0.5f), InternalFault);
}

TEST(Transformers, ReorderAndRedundancyTables) {
  auto docs = [](int n) {
    std::vector<Document> out;
    for (int i = 0; i < n; ++i) out.push_back(doc("d" + std::to_string(i)));
    return out;
  };
  EXPECT_EQ(ids_of(retrieval::long_context_reorder(docs(5))), (std::vector<std::string>{"d0", "d2", "d4", "d3", "d1"}));
  EXPECT_EQ(ids_of(retrieval::long_context_reorder(docs(6))),
            (std::vector<std::string>{"d0", "d2", "d4", "d5", "d3", "d1"}));
  EXPECT_EQ(ids_of(retrieval::long_context_reorder(docs(2))), (std::vector<std::string>{"d0", "d1"}));
  EXPECT_TRUE(retrieval::long_context_reorder({}).empty());

  struct Case {
    std::vector<std::vector<float>> e;
    float t;
    std::vector<std::string> kept;
  } cases[] = {
      {{{1, 0}, {1, 0}}, 1.0f, {"d0"}},
      {{{1, 2, 3}, {1, 2, 3}}, 1.0f, {"d0", "d1"}},  // 0.99999994
      {{{1, 1}, {1, 1}}, 1.0000001f, {"d0"}},        // 1.0000001
      {{{1, 0}, {0, 1}}, 0.95f, {"d0", "d1"}},
      {{{1, 0}, {0, 1}}, 0.0f, {"d0"}},
      {{{1, 0}, {0, 0}}, 0.5f, {"d0", "d1"}},
      {{{1, 0}, {0, 0}}, 0.0f, {"d0"}},
      {{{1, 0}, {1, 0, 0}}, -1.0f, {"d0", "d1"}},
      {{{1, 0}, {1, 0}}, NAN, {"d0", "d1"}},
      {{{1, 0}, {0.8f, 0.6f}, {0.28f, 0.96f}}, 0.8f, {"d0", "d2"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(retrieval::embedding_redundant_filter(docs(static_cast<int>(c.e.size())), c.e, c.t)), c.kept)
        << c.t;
  EXPECT_THROW(retrieval::embedding_redundant_filter(docs(2), {{1}}, 0.5f), InternalFault);
}

TEST(MmrRetriever, FetchCountsAndVectorMismatch) {
  auto base = std::make_shared<test::FakeRetriever>();
  base->docs = {doc("aa", "x", 0.5f), doc("ab", "y"), doc("bb", "z")};
  auto emb = std::make_shared<CountingEmbeddings>();
  retrieval::MaxMarginalRelevanceRetriever r(base, emb, 20, 1.0f);
  auto out = rt::block_on(r.retrieve("aaa", 30));
  EXPECT_EQ(base->asked.back(), 30u);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(*out[0].score, 0.5f);  // the base's score is kept
  EXPECT_TRUE(rt::block_on(r.retrieve("aaa", 0)).empty());
  EXPECT_EQ(base->asked.size(), 1u);
  emb->short_by_one = true;
  try {
    rt::block_on(r.retrieve("aaa", 2));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "other: MMR retriever: embedder returned 3 vectors for 4 texts");
  }
}

// ---- metrics ----

TEST(Metrics, Tables) {
  using V = std::vector<std::string>;
  struct Case {
    V returned;
    retrieval::IdSet relevant;
    std::uint64_t k;
    double recall, rr, ndcg;
  } cases[] = {
      {{"y", "x", "x", "w"}, {"x", "z"}, 3, 0.5, 0.5, (1 / std::log2(3.0) + 0.5) / (1 + 1 / std::log2(3.0))},
      {{"a"}, {}, 3, 1.0, 0.0, 1.0},
      {{"x"}, {"x"}, 0, 0.0, 0.0, 1.0},
      {{"x", "x"}, {"x"}, 2, 1.0, 1.0, 1 + 1 / std::log2(3.0)},
      {{"x"}, {"x", "y"}, 5, 0.5, 1.0, 1 / (1 + 1 / std::log2(3.0))},
      {{"", "q"}, {""}, 2, 1.0, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(retrieval::recall_at_k(c.returned, c.relevant, c.k), c.recall);
    EXPECT_DOUBLE_EQ(retrieval::reciprocal_rank_at_k(c.returned, c.relevant, c.k), c.rr);
    EXPECT_NEAR(retrieval::ndcg_at_k(c.returned, c.relevant, c.k), c.ndcg, 1e-12);
  }
  EXPECT_NEAR(retrieval::ndcg_at_k({"x", "x"}, {"x"}, 2), 1.631, 1e-3);
}

TEST(Metrics, EvaluateQueryListsEveryReturnedId) {
  auto base = std::make_shared<test::FakeRetriever>();
  base->docs = {doc("a", "x"), doc("b"), doc("c", "y")};
  auto rec = rt::block_on(retrieval::evaluate_query(base, rt::Semaphore(1), "q", {"y"}, 2));
  EXPECT_EQ(rec.returned_ids, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(rec.recall, 0.0);
  EXPECT_EQ(rec.query, "q");
}

}  // namespace
}  // namespace qv
