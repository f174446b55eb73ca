#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cache/cached_model.hpp"
#include "cache/memory.hpp"
#include "cache/sqlite_store.hpp"
#include "core/error.hpp"
#include "rt/rt.hpp"
#include "trace/trace.hpp"

namespace {

namespace asio = boost::asio;
namespace core = qv::core;
namespace rt = qv::rt;
using qv::Error;
using qv::cache::CachedModel;
using qv::cache::Cache;
using qv::cache::MemoryCache;

core::ChatResponse reply(std::string text) {
  core::ChatResponse r;
  r.message = core::Message::assistant(std::move(text));
  r.model = "m";
  r.usage = {3, 4, 7, 0, 0};
  return r;
}

template <class T>
T run(asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

// Answers "n<count>" and counts its calls; fails while `fail` is set.
class CountingChat final : public core::ChatModel {
 public:
  explicit CountingChat(std::string name = "fake") : name_(std::move(name)) {}
  std::string_view name() const noexcept override { return name_; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message>, const core::ChatOptions&) const override {
    const int n = ++calls;
    if (fail) throw Error::provider("upstream down");
    co_return reply("n" + std::to_string(n));
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&) const override {
    ++streams;
    co_return std::make_unique<core::VectorChatStream>(
        std::vector<core::ChatStreamItem>{core::ChatStreamEvent(core::ChatStreamEvent::Done{reply("s")})});
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> streams{0};
  bool fail = false;

 private:
  std::string name_;
};

// A store whose reads or writes fail on demand, over a real memory store.
class BrokenCache final : public Cache {
 public:
  bool fail_get = false, fail_put = false;
  mutable int gets = 0, puts = 0;
  MemoryCache inner{100};
  asio::awaitable<std::optional<core::ChatResponse>> get(std::string_view key) const override {
    ++gets;
    if (fail_get) throw Error::other("disk I/O error");
    co_return co_await inner.get(key);
  }
  asio::awaitable<void> put(std::string_view key, core::ChatResponse r) const override {
    ++puts;
    if (fail_put) throw Error::other("database is locked");
    co_await inner.put(key, std::move(r));
  }
  asio::awaitable<void> remove(std::string_view key) const override { return inner.remove(key); }
  asio::awaitable<void> clear() const override { return inner.clear(); }
};

TEST(MemoryStore, CopiesReplacesRemovesAndClears) {
  MemoryCache store(10);
  EXPECT_FALSE(run(store.get("k")));
  run(store.put("k", reply("a")));
  auto got = run(store.get("k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, reply("a"));
  got->model = "changed";
  EXPECT_EQ(run(store.get("k"))->model, "m");
  run(store.put("k", reply("b")));
  EXPECT_EQ(run(store.get("k"))->text(), "b");
  run(store.remove("never"));
  run(store.remove("k"));
  EXPECT_FALSE(run(store.get("k")));
  for (int i = 0; i < 5; ++i) run(store.put("k" + std::to_string(i), reply("x")));
  run(store.clear());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(run(store.get("k" + std::to_string(i))));
  run(store.put("after", reply("y")));
  EXPECT_TRUE(run(store.get("after")));
}

TEST(MemoryStore, CapacityBoundsEntriesAndKeepsRecentlyUsed) {
  for (std::uint64_t cap : {0u, 1u, 50u}) {
    MemoryCache store(cap);
    run(store.put("hot", reply("h")));
    for (int i = 0; i < 500; ++i) {
      run(store.put("k" + std::to_string(i), reply("x")));
      (void)run(store.get("hot"));
    }
    EXPECT_LE(store.size(), cap);
    EXPECT_EQ(run(store.get("hot")).has_value(), cap > 0) << cap;  // read often, so kept even alone
  }
}

TEST(MemoryStore, ConcurrentUseFromManyThreads) {
  MemoryCache store(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string k = std::to_string((i * 7 + t) % 100);
        if (i % 3) store.store(k, reply(k));
        auto hit = store.lookup(k);
        if (hit) EXPECT_EQ(hit->text(), k);
        if (i % 97 == 0) store.erase_all();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(store.size(), 64u);
}

struct Rig {
  std::shared_ptr<CountingChat> inner = std::make_shared<CountingChat>();
  std::shared_ptr<BrokenCache> store = std::make_shared<BrokenCache>();
  CachedModel model{inner, store};
  core::ChatResponse ask(std::string text, const core::ChatOptions& o = {}) {
    return run(model.invoke({core::Message::user(std::move(text))}, o));
  }
};

TEST(CachedModel, HitMissAndEveryOptionInTheKey) {
  Rig r;
  EXPECT_EQ(r.model.name(), "fake");
  EXPECT_EQ(r.ask("hi").text(), "n1");
  const auto again = r.ask("hi");
  EXPECT_EQ(again, reply("n1"));
  EXPECT_EQ(r.inner->calls, 1);
  std::vector<core::ChatOptions> variants(8);
  variants[0].temperature = 0.5f;
  variants[1].top_p = 0.5f;
  variants[2].max_tokens = 5;
  variants[3].stop = std::vector<std::string>{"x"};
  variants[4].seed = 1;
  variants[5].tools = {{"t", "", core::Json::object()}};
  variants[6].tool_choice = "auto";
  variants[7].response_format = core::Json::object();
  for (const auto& o : variants) r.ask("hi", o);
  EXPECT_EQ(r.inner->calls, 9);
  for (const auto& o : variants) r.ask("hi", o);
  EXPECT_EQ(r.inner->calls, 9);
  r.ask("other");
  EXPECT_EQ(r.inner->calls, 10);
}

TEST(CachedModel, StoreAndModelFailures) {
  auto sub = std::make_shared<qv::trace::CaptureSubscriber>();
  qv::trace::ScopedSubscriber scoped(sub);
  {
    Rig r;
    r.store->fail_get = true;
    try {
      r.ask("hi");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "other: disk I/O error");
    }
    EXPECT_EQ(r.inner->calls, 0);
    EXPECT_EQ(r.store->puts, 0);
  }
  {
    Rig r;
    r.store->fail_put = true;
    EXPECT_EQ(r.ask("hi").text(), "n1");
    int warns = 0;
    for (const auto& e : sub->events())
      if (e.message == "cache put failed (non-fatal)" && e.level == qv::trace::Level::Warn &&
          e.target == qv::cache::kCachedModelTarget)
        ++warns;
    EXPECT_EQ(warns, 1);
  }
  {
    Rig r;
    r.inner->fail = true;
    EXPECT_THROW(r.ask("hi"), Error);
    EXPECT_EQ(r.store->puts, 0);
    r.inner->fail = false;
    EXPECT_EQ(r.ask("hi").text(), "n2");
  }
  bool miss = false;
  for (const auto& e : sub->events()) miss |= e.message == "cache miss \xe2\x80\x94 calling upstream";
  EXPECT_TRUE(miss);
}

TEST(CachedModel, StreamBypassesBatchStopsAndLayersShareTheKey) {
  Rig r;
  r.ask("hi");
  auto s = run(r.model.stream({core::Message::user("hi")}, {}));
  EXPECT_EQ(r.inner->streams, 1);
  EXPECT_EQ(r.store->puts, 1);
  r.ask("b");
  auto out = run(r.model.batch({{core::Message::user("a")}, {core::Message::user("b")}, {core::Message::user("c")}}, {}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].text(), "n2");
  EXPECT_EQ(r.inner->calls, 4);

  auto outer_store = std::make_shared<MemoryCache>(10);
  auto inner_store = std::make_shared<MemoryCache>(10);
  auto chat = std::make_shared<CountingChat>("named");
  auto lower = std::make_shared<CachedModel>(chat, inner_store);
  CachedModel upper(lower, outer_store);
  EXPECT_EQ(upper.name(), "named");
  run(upper.invoke({core::Message::user("q")}, {}));
  EXPECT_EQ(inner_store->size(), 1u);
  EXPECT_EQ(outer_store->size(), 1u);
  run(outer_store->clear());
  run(upper.invoke({core::Message::user("q")}, {}));
  EXPECT_EQ(chat->calls, 1);  // the inner store answered under the same key
}

// What a read on the caller's thread tells: a SQLite store read to the end
// says nothing is stored, a memory store never does (its get() counts the
// use); invoke_keyed then skips the store's read and stores under the key.
TEST(CachedModel, AKeyMadeOnceAndAStoreReadOnce) {
  const std::vector<core::Message> msgs{core::Message::user("q")};
  const std::string key = qv::cache::llm_cache_key("fake", msgs, {});
  auto sqlite = qv::cache::open_sqlite_llm_cache(std::nullopt);
  qv::cache::ReadAtOnce found = sqlite->get_at_once(key);
  EXPECT_FALSE(found.hit);
  EXPECT_TRUE(found.none_stored);
  run(sqlite->put(key, reply("stored")));
  found = sqlite->get_at_once(key);
  ASSERT_TRUE(found.hit);
  EXPECT_EQ(found.hit->text(), "stored");
  EXPECT_FALSE(found.none_stored);
  MemoryCache memory(10);
  EXPECT_FALSE(memory.get_at_once(key).none_stored);

  Rig r;
  for (bool read : {false, true}) {
    const auto got = run(r.model.invoke_keyed(key, read, msgs, {}));
    EXPECT_EQ(got.text(), "n1") << read;
  }
  EXPECT_EQ(r.store->gets, 1);  // only the read asked for
  EXPECT_EQ(r.store->puts, 1);
  EXPECT_EQ(r.inner->calls, 1);
  EXPECT_EQ(r.ask("q").text(), "n1");  // stored under the key invoke makes
  EXPECT_EQ(r.inner->calls, 1);
}

}  // namespace
