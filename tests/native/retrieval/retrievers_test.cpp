#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "fakes.hpp"
#include "retrieval/bm25.hpp"
#include "retrieval/ensemble.hpp"
#include "retrieval/ensemble_rerank.hpp"
#include "retrieval/hybrid.hpp"
#include "retrieval/race.hpp"
#include "retrieval/rerank.hpp"
#include "retrieval/rrf.hpp"
#include "rt/runtime.hpp"

namespace qv {
namespace {

using core::Document;
using test::doc;
using test::FakeReranker;
using test::FakeRetriever;
using test::ids_of;

std::shared_ptr<FakeRetriever> fake(std::vector<Document> docs, int delay_ms = 0) {
  auto f = std::make_shared<FakeRetriever>();
  f->docs = std::move(docs);
  f->delay_ms = delay_ms;
  return f;
}
std::shared_ptr<FakeRetriever> failing(Error e, int delay_ms = 0) {
  auto f = std::make_shared<FakeRetriever>();
  f->error = std::move(e);
  f->delay_ms = delay_ms;
  return f;
}

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<Document> retrieve(const retrieval::Retriever& r, std::string q, std::uint64_t k) {
  return rt::block_on(r.retrieve(q, k));
}

// ---- BM25 ----

TEST(Bm25Tokenize, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"The quick-brown fox's 3.14 e.g. foo_bar", {"the", "quick", "brown", "fox's", "3.14", "e.g", "foo_bar"}},
      {"... --- !!!", {}},
      {"", {}},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe5\xad\x97"}},  // one per ideograph
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}},  // final sigma
      {"Cat CAT cat", {"cat", "cat", "cat"}},
      {"1,000 a'b x:y", {"1,000", "a'b", "x:y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(retrieval::bm25_tokenize(c.text), c.tokens) << c.text;
}

TEST(Bm25, WorkedFigures) {
  retrieval::Bm25Index index;
  index.add({doc("the cat sat"), doc("the dog"), doc("cats and dogs")});
  auto hits = index.search("the cat", 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(*hits[0].id, "bm25_0");
  EXPECT_EQ(*hits[1].id, "bm25_1");
  EXPECT_NEAR(*hits[0].score, 1.373569f, 1e-6);
  EXPECT_NEAR(*hits[1].score, 0.529582f, 1e-6);
  // A repeated query word counts twice.
  auto once = index.search("dog", 5);
  auto twice = index.search("dog dog", 5);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_FLOAT_EQ(*twice[0].score, *once[0].score * 2.0f);
  EXPECT_TRUE(index.search("!!!", 5).empty());
  EXPECT_TRUE(index.search("the", 0).empty());
  EXPECT_EQ(ids_of(index.search("CAT", 5)), std::vector<std::string>{"bm25_0"});
}

TEST(Bm25, IdsAndOrder) {
  retrieval::Bm25Index index;
  EXPECT_TRUE(index.search("", 3).empty());
  index.add({});
  EXPECT_EQ(index.len(), 0u);
  index.add({doc("x y"), doc("z", "a"), doc("x y")});
  index.add({doc(""), doc("...")});
  EXPECT_EQ(index.len(), 5u);
  // Equal scores keep the order of adding.
  EXPECT_EQ(ids_of(index.search("x", 10)), (std::vector<std::string>{"bm25_0", "bm25_2"}));
  index.add({doc("q", "a")});
  EXPECT_EQ(ids_of(index.search("q z", 10)).size(), 2u);
}

TEST(Bm25, ShortAverageLengthIsClamped) {
  // Every document empty but one: avg_len 1/3 < 1 counts as 1.
  retrieval::Bm25Index index;
  index.add({doc("w"), doc(""), doc("")});
  auto hits = index.search("w", 1);
  ASSERT_EQ(hits.size(), 1u);
  const float n = 3, df = 1;
  const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
  const float base = ((1.0f * 0.75f) / 1.0f + 0.25f) * 1.5f;
  EXPECT_EQ(*hits[0].score, ((1.0f * 2.5f) * idf) / (base + 1.0f));
}

TEST(Bm25, AddsRacingSearches) {
  retrieval::Bm25Index index;
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int b = 0; b < 50; ++b) index.add({doc("alpha beta"), doc("alpha gamma"), doc("delta")});
  });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      const auto n = index.len();
      auto hits = index.search("alpha", 1000);
      // Whole batches only: two alpha documents per batch.
      if (hits.size() % 2 != 0 || n % 3 != 0) bad = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(index.len(), 150u);
}

// ---- fusion ----

TEST(Rrf, HybridWorkedFigures) {
  std::vector<std::vector<Document>> lists = {{doc("X", "x"), doc("Y", "y"), doc("Z", "z")}, {doc("y2", "y"), doc("W", "w")}};
  auto out = retrieval::rrf_fuse(lists, 60.0f, 3);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"y", "x", "w"}));
  EXPECT_NEAR(*out[0].score, 1.0f / 62 + 1.0f / 61, 1e-7);
  EXPECT_EQ(out[0].content, "Y");  // the first child's copy
  // Repeats in one list count per position; no-id documents fuse by content.
  auto rep = retrieval::rrf_fuse({{doc("a"), doc("a")}, {doc("a")}}, 60.0f, 5);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_FLOAT_EQ(*rep[0].score, 1.0f / 61 + 1.0f / 62 + 1.0f / 61);
}

TEST(Rrf, WeightedWorkedFigures) {
  std::vector<std::pair<std::vector<Document>, float>> lists = {{{doc("d1", "d1"), doc("d2", "d2")}, 0.7f},
                                                               {{doc("other", "d2"), doc("d3", "d3")}, 0.3f}};
  auto out = retrieval::weighted_rrf_fuse(lists, 60.0f, 2);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"d2", "d1"}));
  EXPECT_NEAR(*out[0].score, 0.016208f, 1e-6);
  EXPECT_NEAR(*out[1].score, 0.011475f, 1e-6);
  EXPECT_EQ(out[0].content, "d2");
  // A weight of 0 (either sign) silences a list; NaN weights sort last.
  lists[0].second = -0.0f;
  EXPECT_EQ(ids_of(retrieval::weighted_rrf_fuse(lists, 60.0f, 5)), (std::vector<std::string>{"d2", "d3"}));
  lists[0].second = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ids_of(retrieval::weighted_rrf_fuse(lists, 60.0f, 5)), (std::vector<std::string>{"d3", "d1", "d2"}));
  // Ties keep first-seen order.
  auto tie = retrieval::rrf_fuse({{doc("p")}, {doc("q")}}, 60.0f, 2);
  EXPECT_EQ(ids_of(tie), (std::vector<std::string>{"p", "q"}));
}

TEST(Hybrid, AsksEachChildAndReportsFirstFailureInListOrder) {
  auto a = fake({doc("x", "x")});
  auto b = fake({doc("y", "y")});
  retrieval::HybridRetriever h({a, b});
  EXPECT_EQ(retrieve(h, "q", 5).size(), 2u);
  EXPECT_EQ(a->asked.back(), 10u);
  EXPECT_TRUE(retrieve(h, "q", 0).empty());
  retrieval::HybridRetriever fixed({a, b}, 60.0f, 20);
  retrieve(fixed, "q", 1);
  EXPECT_EQ(b->asked.back(), 20u);
  // The later-listed child fails first in time; the earlier one's error wins.
  auto slow = failing(Error::other("first"), 30);
  auto quick = failing(Error::other("second"));
  retrieval::HybridRetriever bad({slow, quick});
  EXPECT_EQ(error_text([&] { retrieve(bad, "q", 1); }), "other: first");
  EXPECT_EQ(slow->finished, 1);
  // k near 2^64 saturates instead of asking for 0.
  retrieval::HybridRetriever big({a, b});
  retrieve(big, "q", std::uint64_t{1} << 63);
  EXPECT_EQ(a->asked.back(), ~std::uint64_t{0});
}

TEST(Ensemble, ConstructionAndCounts) {
  auto a = fake({doc("d1", "d1"), doc("d2", "d2")});
  auto b = fake({doc("d2", "d2"), doc("d3", "d3")});
  EXPECT_EQ(error_text([&] { retrieval::EnsembleRetriever::with_weights({a, b, a}, {1, 2}); }),
            "invalid input: EnsembleRetriever: children (3) and weights (2) length mismatch");
  EXPECT_EQ(error_text([&] { retrieval::EnsembleRetriever::with_weights({}, {}); }),
            "invalid input: EnsembleRetriever: need at least one child");
  auto e = retrieval::EnsembleRetriever::with_weights({a, b}, {0.7f, 0.3f});
  auto out = retrieve(*e, "q", 2);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"d2", "d1"}));
  EXPECT_EQ(a->asked.back(), 4u);
  retrieve(*e, "q", 0);  // still asks for one
  EXPECT_EQ(a->asked.back(), 1u);
  e->per_child_k = 0;
  retrieve(*e, "q", 3);
  EXPECT_EQ(a->asked.back(), 1u);
  // A weight-0 child is still called and its failure still fails the call.
  auto f = failing(Error::timeout());
  auto z = retrieval::EnsembleRetriever::with_weights({a, f}, {1.0f, 0.0f});
  EXPECT_EQ(error_text([&] { retrieve(*z, "q", 2); }), Error::timeout().display());
}

TEST(EnsembleRerank, FusesChildOrders) {
  auto r1 = std::make_shared<FakeReranker>();
  auto r2 = std::make_shared<FakeReranker>();
  r2->order = {2, 0, 1};
  retrieval::EnsembleReranker e({r1, r2});
  auto out = rt::block_on(e.rerank("q", {doc("d1", "d1"), doc("d2", "d2"), doc("d3", "d3")}, 3));
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"d1", "d3", "d2"}));
  EXPECT_EQ(r1->asked.back(), 3u);
  auto one = rt::block_on(e.rerank("q", {doc("d1", "d1"), doc("d2", "d2"), doc("d3", "d3")}, 1));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(r2->asked.back(), 3u);
  auto bad = std::make_shared<FakeReranker>();
  bad->error = Error::other("down");
  retrieval::EnsembleReranker with_bad({bad});
  EXPECT_TRUE(rt::block_on(with_bad.rerank("q", {}, 3)).empty());
  EXPECT_TRUE(rt::block_on(with_bad.rerank("q", {doc("a")}, 0)).empty());
  EXPECT_EQ(bad->calls, 0);
  EXPECT_EQ(error_text([&] { retrieval::EnsembleReranker::with_weights({r1, r2}, {1, 2, 3}); }),
            "invalid input: EnsembleReranker: children (2) and weights (3) length mismatch");
  retrieval::EnsembleReranker single({r1});
  auto s = rt::block_on(single.rerank("q", {doc("a", "a"), doc("b", "b")}, 5));
  EXPECT_NEAR(*s[0].score, 1.0f / 61, 1e-7);
}

TEST(Reranking, OverFetchCounts) {
  auto base = fake({doc("a", "a"), doc("b", "b"), doc("c", "c")});
  auto rr = std::make_shared<FakeReranker>();
  rr->order = {2, 1, 0};
  struct Case {
    std::optional<std::uint64_t> over;
    std::uint64_t k, asked;
  } cases[] = {{std::nullopt, 5, 20}, {std::nullopt, 6, 24}, {std::nullopt, 0, 20}, {3, 10, 3},
               {std::nullopt, std::uint64_t{1} << 63, ~std::uint64_t{0}}};
  for (const auto& c : cases) {
    retrieval::RerankingRetriever r(base, rr, c.over);
    auto out = retrieve(r, "q", c.k);
    EXPECT_EQ(base->asked.back(), c.asked);
    EXPECT_EQ(rr->asked.back(), c.k);
    EXPECT_EQ(rr->sizes.back(), 3u);
    EXPECT_EQ(ids_of(out), (std::vector<std::string>{"c", "b", "a"}));
  }
  auto empty = fake({});
  retrieval::RerankingRetriever r0(empty, rr, 0);
  const int before = rr->calls;
  EXPECT_TRUE(retrieve(r0, "q", 4).empty());
  EXPECT_EQ(rr->calls, before);
  auto f = failing(Error::other("base down"));
  retrieval::RerankingRetriever rf(f, rr, std::nullopt);
  EXPECT_EQ(error_text([&] { retrieve(rf, "q", 1); }), "other: base down");
}

// ---- race ----

TEST(Race, FirstSuccessWinsAndLosersAreCancelled) {
  auto quick_empty = fake({}, 0);
  auto slow = fake({doc("late")}, 2000);
  retrieval::RaceRetriever r({slow, quick_empty});
  EXPECT_TRUE(retrieve(r, "q", 3).empty());
  // The slow inner never finished: it was cancelled at its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slow->finished, 0);
}

TEST(Race, CombinedFailureInArrivalOrder) {
  auto late = failing(Error::provider("late"), 300);
  auto early = failing(Error::timeout(), 0);
  retrieval::RaceRetriever r({late, early});
  EXPECT_EQ(error_text([&] { retrieve(r, "q", 1); }),
            "other: RaceRetriever: all 2 inners failed:\n  - " + Error::timeout().display() + "\n  - " +
                Error::provider("late").display());
  auto faulty = std::make_shared<FakeRetriever>();
  faulty->fault = true;
  retrieval::RaceRetriever rf({faulty, early});
  const std::string text = error_text([&] { retrieve(rf, "q", 1); });
  EXPECT_NE(text.find("task join: task "), std::string::npos) << text;
  EXPECT_NE(text.find("panicked with message \"boom\""), std::string::npos) << text;
  // One inner: its own error, no combined message.
  retrieval::RaceRetriever solo({early});
  EXPECT_EQ(error_text([&] { retrieve(solo, "q", 1); }), Error::timeout().display());
  // Three inners, two failing first.
  auto winner = fake({doc("w"), doc("v")}, 30);
  retrieval::RaceRetriever three({early, late, winner});
  EXPECT_EQ(retrieve(three, "q", 1).size(), 2u);
  EXPECT_THROW(retrieval::RaceRetriever({}), InternalFault);
}

}  // namespace
}  // namespace qv
