// The capacity/TTL map on an injected clock, the semantic store's choice and
// events, and CachedEmbeddings against stores and providers that fail.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <map>
#include <set>
#include <thread>

#include "cache/embedding_cache.hpp"
#include "cache/memory.hpp"
#include "cache/semantic.hpp"
#include "cache/sqlite_store.hpp"
#include "core/error.hpp"
#include "par/bounded_cache.hpp"
#include "rt/rt.hpp"
#include "trace/trace.hpp"

namespace {

namespace asio = boost::asio;
namespace core = qv::core;
namespace rt = qv::rt;
using qv::Error;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

struct FakeClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
  qv::par::BoundedCache<int>::ClockFn fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void advance(std::chrono::seconds s) const { *now += s; }
};

TEST(BoundedCache, TimeToLiveCountsFromTheLastWrite) {
  FakeClock clock;
  auto store = qv::cache::build_embedding_memory_cache_with_ttl(10, 60, 0, clock.fn());
  run(store->put("k", {1.0f}));
  clock.advance(std::chrono::seconds(59));
  ASSERT_TRUE(run(store->get("k")));  // reading does not extend it
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(run(store->get("k")));
  run(store->put("k", {2.0f}));
  clock.advance(std::chrono::seconds(30));
  run(store->put("k", {3.0f}));  // a second write starts the time again
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(*run(store->get("k")), std::vector<float>{3.0f});
  auto zero = qv::cache::build_embedding_memory_cache_with_ttl(10, 0, 0, clock.fn());
  run(zero->put("k", {1.0f}));
  EXPECT_FALSE(run(zero->get("k")));
}

TEST(BoundedCache, LimitsCapacityAndClearAndRemove) {
  auto none = qv::cache::build_embedding_memory_cache(0);
  run(none->put("k", {1.0f}));
  EXPECT_FALSE(run(none->get("k")));
  auto store = qv::cache::build_embedding_memory_cache(3);
  run(store->put("empty", {}));
  auto got = run(store->get("empty"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  for (int i = 0; i < 100; ++i) {
    run(store->put("k" + std::to_string(i), {static_cast<float>(i)}));
    EXPECT_LE(store->size(), 3u);
  }
  run(store->remove("absent"));
  run(store->remove("empty"));
  EXPECT_FALSE(run(store->get("empty")));
  run(store->clear());
  EXPECT_EQ(store->size(), 0u);
  run(store->put("after", {1.0f}));
  EXPECT_TRUE(run(store->get("after")));
}

TEST(BoundedCache, TimeToLiveLimit) {
  EXPECT_NO_THROW(qv::cache::build_embedding_memory_cache_with_ttl(1, qv::par::kMaxTimeToLiveSeconds, 0));
  EXPECT_THROW(qv::cache::build_embedding_memory_cache_with_ttl(1, qv::par::kMaxTimeToLiveSeconds, 1),
               qv::par::TimeToLiveTooLong);
  try {
    qv::cache::build_embedding_memory_cache_with_ttl(1, qv::par::kMaxTimeToLiveSeconds + 1, 0);
    FAIL();
  } catch (const qv::par::TimeToLiveTooLong& e) {
    EXPECT_STREQ(e.what(), "time_to_live is longer than 1000 years");
  }
  // A life past the clock's range never expires.
  auto store = qv::cache::build_embedding_memory_cache_with_ttl(1, qv::par::kMaxTimeToLiveSeconds, 0);
  run(store->put("k", {1.0f}));
  EXPECT_TRUE(run(store->get("k")));
}

// get_all is all or nothing: a success uses each key as get() would, a
// failure leaves the order, the counts and expired entries as they were.
TEST(BoundedCache, GetAllUsesEveryKeyOrNone) {
  FakeClock clock;
  qv::par::BoundedCache<int> map({2, std::chrono::seconds(60), clock.fn()});
  auto popular = [&](const std::string& k) {
    for (int i = 0; i < 3; ++i) (void)map.get(k);
  };
  std::vector<int> out;
  map.put("a", 1);
  map.put("b", 2);  // a is now the least recently used
  EXPECT_FALSE(map.get_all({"a", "absent"}, out));
  popular("n");
  map.put("n", 3);  // displaces a: the failed call did not touch it
  EXPECT_FALSE(map.get("a"));
  EXPECT_TRUE(map.get("b"));

  qv::par::BoundedCache<int> used({2, std::chrono::seconds(60), clock.fn()});
  used.put("a", 1);
  used.put("b", 2);
  ASSERT_TRUE(used.get_all({"a", "b", "a"}, out));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 1}));
  for (int i = 0; i < 3; ++i) (void)used.get("n");
  used.put("n", 3);  // displaces b: a was used last
  EXPECT_TRUE(used.get("a"));
  EXPECT_FALSE(used.get("b"));

  clock.advance(std::chrono::seconds(61));
  EXPECT_FALSE(used.get_all({"a"}, out));
  EXPECT_EQ(used.size(), 2u);  // the expired entries are dropped by get(), not here
  EXPECT_FALSE(used.get("a"));
  EXPECT_EQ(used.size(), 1u);
  EXPECT_TRUE(used.get_all({}, out) && out.empty());
  qv::par::BoundedCache<int> none({0, std::nullopt, {}});
  EXPECT_FALSE(none.get_all({}, out));
}

TEST(BoundedCache, ConcurrentUse) {
  qv::par::BoundedCache<int> map({64, std::chrono::seconds(1000), {}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::string k = std::to_string((i * 7 + t) % 200);
        if (i % 3) map.put(k, i);
        (void)map.get(k);
        if (i % 101 == 0) map.remove(k);
        if (i % 997 == 0) map.clear();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(map.size(), 64u);
}

TEST(SemanticBest, HighestWinsNewestAmongEqualsNaNNever) {
  using qv::cache::SemanticCache;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(SemanticCache::best({}), std::nullopt);
  EXPECT_EQ(SemanticCache::best({0.5f, 0.9f, 0.1f}), 1u);
  EXPECT_EQ(SemanticCache::best({0.9f, 0.2f, 0.9f, 0.3f}), 2u);
  EXPECT_EQ(SemanticCache::best({nan, 0.1f, nan}), 1u);
  EXPECT_EQ(SemanticCache::best({nan, nan}), std::nullopt);
  std::vector<float> many(5000, 0.25f);
  many[1234] = 0.5f;
  many[4321] = 0.5f;
  EXPECT_EQ(SemanticCache::best(many), 4321u);
}

// Texts map to vectors through a table; fails for texts in `fail`.
class TableEmbeddings final : public core::Embeddings {
 public:
  std::map<std::string, core::Vector> table;
  std::set<std::string> fail;
  mutable std::atomic<int> queries{0}, batches{0};
  bool short_batch = false;
  std::string_view name() const noexcept override { return "table"; }
  std::size_t dimensions() const noexcept override { return 2; }
  asio::awaitable<core::Vector> embed_query(std::string text) const override {
    ++queries;
    if (fail.count(text)) throw Error::provider("embedder down");
    auto it = table.find(text);
    co_return it == table.end() ? core::Vector{1.0f, 0.0f} : it->second;
  }
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    ++batches;
    std::vector<core::Vector> out;
    for (auto& t : texts) out.push_back(co_await embed_query(t));
    if (short_batch) out.pop_back();
    co_return out;
  }
};

class OneAnswer final : public core::ChatModel {
 public:
  mutable std::atomic<int> calls{0};
  std::string_view name() const noexcept override { return "inner"; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message>, const core::ChatOptions&) const override {
    core::ChatResponse r;
    r.message = core::Message::assistant("a" + std::to_string(++calls));
    co_return r;
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&) const override {
    throw Error::other("no streams here");
  }
};

TEST(SemanticCachedModel, InsertFailureWarnsAndLookupFailureFails) {
  auto sub = std::make_shared<qv::trace::CaptureSubscriber>();
  qv::trace::ScopedSubscriber scoped(sub);
  auto emb = std::make_shared<TableEmbeddings>();
  emb->fail.insert("boom");
  auto store = std::make_shared<qv::cache::SemanticCache>(emb, 0.95f, 10);
  auto inner = std::make_shared<OneAnswer>();
  qv::cache::SemanticCachedModel model(inner, store);
  auto ask = [&](std::string text) { return run(model.invoke({core::Message::user(std::move(text))}, {})); };
  EXPECT_EQ(ask("boom").text(), "a1");  // empty store: only the insert embeds, and fails
  EXPECT_EQ(store->len(), 0u);
  int warns = 0;
  for (const auto& e : sub->events())
    if (e.level == qv::trace::Level::Warn && e.target == qv::cache::kSemanticTarget &&
        e.message == "semantic cache insert failed (non-fatal)")
      ++warns;
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(ask("fine").text(), "a2");
  EXPECT_EQ(ask("fine again").text(), "a2");  // same vector: a hit
  bool hit_event = false;
  for (const auto& e : sub->events())
    hit_event |= e.level == qv::trace::Level::Debug && e.message == "semantic cache hit" && e.fields.size() == 2;
  EXPECT_TRUE(hit_event);
  EXPECT_THROW(ask("boom"), Error);
  EXPECT_EQ(inner->calls, 2);
}

TEST(SemanticCache, EightThreadsInsertAndLookUp) {
  auto emb = std::make_shared<TableEmbeddings>();
  for (int i = 0; i < 16; ++i) emb->table["q" + std::to_string(i)] = {1.0f, static_cast<float>(i)};
  auto store = std::make_shared<qv::cache::SemanticCache>(emb, 0.99999f, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string q = "q" + std::to_string((i + t) % 16);
        if (!run(store->lookup(q))) {
          core::ChatResponse r;
          r.message = core::Message::assistant(q);
          run(store->insert(q, r));
        }
        if (i == 25 && t == 0) store->clear();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(store->len(), 8u);
  auto zero = std::make_shared<qv::cache::SemanticCache>(emb, 0.5f, 0);
  run(zero->insert("q1", {}));
  EXPECT_EQ(zero->len(), 0u);
}

// A store that fails its n-th put.
class FailingPuts final : public qv::cache::EmbeddingCache {
 public:
  int fail_at = -1;
  mutable int puts = 0;
  qv::cache::MemoryEmbeddingCache inner{{100, std::nullopt, {}}};
  asio::awaitable<std::optional<std::vector<float>>> get(std::string_view k) const override { return inner.get(k); }
  asio::awaitable<void> put(std::string_view k, std::vector<float> v) const override {
    if (puts++ == fail_at) throw Error::other("disk full");
    co_await inner.put(k, std::move(v));
  }
  asio::awaitable<void> remove(std::string_view k) const override { return inner.remove(k); }
  asio::awaitable<void> clear() const override { return inner.clear(); }
};

TEST(CachedEmbeddings, FailuresLeaveEarlierWritesAndCountsAreChecked) {
  auto emb = std::make_shared<TableEmbeddings>();
  auto store = std::make_shared<FailingPuts>();
  store->fail_at = 1;
  qv::cache::CachedEmbeddings ce(emb, store);
  try {
    run(ce.embed_documents({"a", "b", "c"}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "other: disk full");
  }
  EXPECT_TRUE(run(store->inner.get(qv::cache::embedding_cache_key("table", "a"))));
  EXPECT_FALSE(run(store->inner.get(qv::cache::embedding_cache_key("table", "c"))));
  emb->short_batch = true;
  try {
    run(ce.embed_documents({"x", "y"}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "other: CachedEmbeddings: inner returned 1 embeddings for 2 texts");
  }
  EXPECT_EQ(ce.name(), "table");
  EXPECT_EQ(ce.dimensions(), 2u);
}

// A store that can give rows at once only when it says so; counts asks.
class AtOnceStore final : public qv::cache::EmbeddingCache {
 public:
  bool answers = false;
  mutable int asked = 0;
  qv::cache::MemoryEmbeddingCache inner{{100, std::nullopt, {}}};
  asio::awaitable<std::optional<std::vector<float>>> get(std::string_view k) const override { return inner.get(k); }
  asio::awaitable<void> put(std::string_view k, std::vector<float> v) const override { return inner.put(k, std::move(v)); }
  asio::awaitable<void> remove(std::string_view k) const override { return inner.remove(k); }
  asio::awaitable<void> clear() const override { return inner.clear(); }
  bool get_all_at_once(const std::vector<std::string_view>& keys, const RowsVisit& visit) const noexcept override {
    ++asked;
    return inner.get_all_at_once(keys, visit);
  }
  bool answers_at_once() const noexcept override { return answers; }
};

TEST(CachedEmbeddings, RowsAtOnceAskOnlyAStoreThatAnswersThem) {
  auto emb = std::make_shared<TableEmbeddings>();
  emb->table["b"] = {0.5f, 2.0f};
  auto store = std::make_shared<AtOnceStore>();
  qv::cache::CachedEmbeddings ce(emb, store);
  run(ce.embed_documents({"a", "b"}));
  const std::vector<std::string_view> texts{"a", "b"};
  std::vector<std::shared_ptr<const std::vector<float>>> rows;
  auto keep = [&](std::span<const qv::cache::EmbeddingCache::Row* const> got) {
    for (const auto* r : got) rows.push_back(*r);
  };
  EXPECT_FALSE(ce.answers_at_once());
  EXPECT_FALSE(ce.rows_at_once(texts, keep));
  EXPECT_EQ(store->asked, 0);
  store->answers = true;
  ASSERT_TRUE(ce.rows_at_once(texts, keep));
  EXPECT_EQ(store->asked, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[1], run(ce.embed_query("b")));
  EXPECT_FALSE(qv::cache::open_sqlite_embedding_cache(std::nullopt)->answers_at_once());
  EXPECT_TRUE(qv::cache::build_embedding_memory_cache(10)->answers_at_once());
}

}  // namespace
