#include <gtest/gtest.h>

#include <stdexcept>

#include "graph/checkpoint.hpp"
#include "rt/runtime.hpp"

namespace qv::graph {

// Fails one operation while the store's lock is held.
struct InMemoryCheckpointerProbe {
  static void throw_under_lock(InMemoryCheckpointer& store) {
    try {
      store.locked([](auto&) -> int { throw std::runtime_error("copy failed"); });
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

Checkpoint cp(std::string thread, std::uint64_t step, std::string state = "s", std::uint64_t ts = 0) {
  Checkpoint c;
  c.thread_id = std::move(thread);
  c.step = step;
  c.state = std::move(state);
  c.ts_ms = ts;
  return c;
}

std::vector<std::uint64_t> steps(const std::vector<Checkpoint>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& c : list) out.push_back(c.step);
  return out;
}

std::vector<std::string> states(const std::vector<Checkpoint>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.state);
  return out;
}

class CheckpointerTest : public ::testing::Test {
 protected:
  void put(Checkpoint c) { rt::block_on(store->put(std::move(c))); }
  std::vector<Checkpoint> list(const std::string& t) { return rt::block_on(store->list(t)); }
  std::string error_of(std::function<asio::awaitable<void>()> op) {
    try {
      rt::block_on(op());
    } catch (const GraphError& e) {
      EXPECT_EQ(e.kind(), GraphErrorKind::CheckpointError);
      return e.what();
    }
    return "<no error>";
  }
  // Thread "t": steps 1, 2, 3, then 1, 2 again (a resumed run restarts its count).
  void fill_restarted() {
    int i = 0;
    for (std::uint64_t s : {1, 2, 3, 1, 2}) put(cp("t", s, "v" + std::to_string(i++), 100 + s));
  }

  std::shared_ptr<InMemoryCheckpointer> store = std::make_shared<InMemoryCheckpointer>();
};

TEST_F(CheckpointerTest, EmptyThread) {
  EXPECT_TRUE(list("none").empty());
  EXPECT_FALSE(rt::block_on(store->latest("none")).has_value());
  EXPECT_FALSE(rt::block_on(store->get("none", 0)).has_value());
  rt::block_on(store->clear("none"));
}

TEST_F(CheckpointerTest, PutOrderAndLookups) {
  put(cp("t", 5, "a"));
  put(cp("t", 2, "b"));
  put(cp("t", 2, "c"));
  put(cp("T", 9, "other case"));
  put(cp("", 1, "empty id"));
  EXPECT_EQ(states(list("t")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rt::block_on(store->latest("t"))->state, "c");  // last put, not highest step
  EXPECT_EQ(rt::block_on(store->get("t", 2))->state, "b");  // first with that step
  EXPECT_EQ(states(list("T")), (std::vector<std::string>{"other case"}));
  EXPECT_EQ(states(list("")), (std::vector<std::string>{"empty id"}));
  rt::block_on(store->clear("t"));
  EXPECT_TRUE(list("t").empty());
  EXPECT_EQ(list("T").size(), 1u);
}

TEST_F(CheckpointerTest, ReadsAreCopies) {
  put(cp("t", 1, "a"));
  auto got = list("t");
  got[0].state = "changed";
  EXPECT_EQ(list("t")[0].state, "a");
}

TEST_F(CheckpointerTest, RewindKeepsStepsUpToTarget) {
  struct Case {
    std::uint64_t target;
    std::uint64_t dropped;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {1, 3, {"v0", "v3"}},
      {2, 1, {"v0", "v1", "v3", "v4"}},
      {3, 0, {"v0", "v1", "v2", "v3", "v4"}},
  };
  for (const auto& c : cases) {
    rt::block_on(store->clear("t"));
    fill_restarted();
    EXPECT_EQ(rt::block_on(store->rewind_to("t", c.target)), c.dropped) << c.target;
    EXPECT_EQ(states(list("t")), c.kept) << c.target;
    EXPECT_EQ(rt::block_on(store->latest("t"))->state, c.kept.back()) << c.target;
  }
}

TEST_F(CheckpointerTest, RewindToMissingStepChangesNothing) {
  fill_restarted();
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->rewind_to("t", 7); }),
            "checkpoint error: rewind_to: thread `t` has no checkpoint at step 7");
  EXPECT_EQ(list("t").size(), 5u);
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->rewind_to("empty", 0); }),
            "checkpoint error: rewind_to: thread `empty` has no checkpoint at step 0");
}

TEST_F(CheckpointerTest, ForkCopiesUpToSourceStep) {
  fill_restarted();
  EXPECT_EQ(rt::block_on(store->fork_at("t", 2, "n")), 4u);
  auto forked = list("n");
  EXPECT_EQ(states(forked), (std::vector<std::string>{"v0", "v1", "v3", "v4"}));
  EXPECT_EQ(steps(forked), (std::vector<std::uint64_t>{1, 2, 1, 2}));
  for (const auto& c : forked) {
    EXPECT_EQ(c.thread_id, "n");
    EXPECT_EQ(c.ts_ms, 100 + c.step);
  }
  EXPECT_EQ(list("t").size(), 5u);
  // Independent afterwards.
  rt::block_on(store->clear("t"));
  EXPECT_EQ(list("n").size(), 4u);
}

TEST_F(CheckpointerTest, ForkFailures) {
  fill_restarted();
  put(cp("busy", 1));
  struct Case {
    std::string from;
    std::uint64_t step;
    std::string to;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"t", 1, "busy", "checkpoint error: fork_at: target thread `busy` already has checkpoints"},
      {"t", 9, "busy", "checkpoint error: fork_at: target thread `busy` already has checkpoints"},
      {"t", 1, "t", "checkpoint error: fork_at: target thread `t` already has checkpoints"},
      {"t", 9, "fresh", "checkpoint error: fork_at: thread `t` has no checkpoint at step 9"},
      {"none", 0, "none", "checkpoint error: fork_at: thread `none` has no checkpoint at step 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->fork_at(c.from, c.step, c.to); }),
              c.text);
  }
  EXPECT_TRUE(list("fresh").empty());
  EXPECT_EQ(list("busy").size(), 1u);
  EXPECT_EQ(list("t").size(), 5u);
}

TEST_F(CheckpointerTest, PoisonedStoreFailsEveryOperation) {
  put(cp("t", 1));
  InMemoryCheckpointerProbe::throw_under_lock(*store);
  const std::string poisoned = "checkpoint error: poisoned";
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->put(cp("t", 2)); }), poisoned);
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->latest("t"); }), poisoned);
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->get("t", 1); }), poisoned);
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->list("t"); }), poisoned);
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->clear("t"); }), poisoned);
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->rewind_to("t", 1); }), poisoned);
  EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await store->fork_at("t", 1, "n"); }), poisoned);
}

}  // namespace
}  // namespace qv::graph
