#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../sanitizer.hpp"
#include "helpers.hpp"

namespace rt_test {
namespace {

// Starts `waiter` on the caller's strand and yields until it has parked (it
// sets *started just before its wait), so waiters queue in a known order.
asio::awaitable<void> start_in_order(asio::awaitable<void> waiter, bool* started) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(waiter), asio::detached);
  EXPECT_TRUE(co_await yield_until([&] { return *started; }));
  co_await yield();
}

asio::awaitable<void> sem_waiter(rt::Semaphore sem, std::size_t n, int id, bool* started, std::vector<int>* got,
                                 std::vector<rt::Permit>* held) {
  *started = true;
  auto p = co_await sem.acquire(n);
  got->push_back(id);
  held->push_back(std::move(p));
}

TEST(Semaphore, GrantsInRequestOrderAndBigRequestsHoldBackLaterOnes) {
  auto order = rt::block_on([]() -> asio::awaitable<std::vector<int>> {
    rt::Semaphore sem(0);
    std::vector<int> got;
    std::vector<rt::Permit> held;
    bool started[4] = {};
    const std::size_t wants[4] = {1, 2, 1, 1};
    for (int id = 0; id < 4; ++id) {
      co_await start_in_order(sem_waiter(sem, wants[id], id, &started[id], &got, &held), &started[id]);
    }
    EXPECT_FALSE(sem.try_acquire().has_value()) << "others wait ahead";
    sem.add_permits(2);  // 0 takes one; 1 needs two and holds back 2 and 3
    co_await yield_until([&] { return got.size() == 1; });
    co_await yield();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(sem.available(), 1u);
    held.clear();  // 0 gives its permit back: now 1 has two
    co_await yield_until([&] { return got.size() == 2; });
    sem.add_permits(1);  // 2 runs
    held.clear();        // 1 gives two back: 3 runs
    co_await yield_until([&] { return got.size() == 4; });
    co_return got;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

asio::awaitable<void> closing_waiter(rt::Semaphore sem, bool* started, std::vector<std::string>* texts) {
  *started = true;
  try {
    co_await sem.acquire();
    texts->push_back("granted");
  } catch (const qv::Error& e) {
    texts->push_back(e.display());
  }
}

TEST(Semaphore, PermitLimitAndClose) {
  EXPECT_NO_THROW((void)rt::Semaphore(rt::Semaphore::kMaxPermits));
  EXPECT_EQ(thrown_text([] { rt::Semaphore s(rt::Semaphore::kMaxPermits + 1); }),
            "a semaphore may not have more than MAX_PERMITS permits (2305843009213693951)");
  rt::Semaphore limited(rt::Semaphore::kMaxPermits);
  EXPECT_THROW(limited.add_permits(1), qv::InternalFault);

  auto r = rt::block_on([]() -> asio::awaitable<std::vector<std::string>> {
    rt::Semaphore sem(1);
    auto held = sem.try_acquire();
    std::vector<std::string> texts;
    bool started = false;
    co_await start_in_order(closing_waiter(sem, &started, &texts), &started);
    sem.close();
    co_await yield_until([&] { return texts.size() == 1; });
    EXPECT_FALSE(sem.try_acquire().has_value());
    try {
      co_await sem.acquire();
    } catch (const qv::Error& e) {
      texts.push_back(e.display());
    }
    held.reset();  // a permit held across close still returns
    EXPECT_EQ(sem.available(), 1u);
    co_return texts;
  }());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], qv::Error::other("semaphore closed").display());
  EXPECT_EQ(r[1], r[0]);
}

TEST(Semaphore, PermitsMoveAndRelease) {
  rt::Semaphore sem(3);
  auto a = sem.try_acquire(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(sem.available(), 1u);
  rt::Permit moved = std::move(*a);
  EXPECT_EQ(moved.count(), 2u);
  a.reset();
  EXPECT_EQ(sem.available(), 1u);
  moved.release();
  EXPECT_EQ(sem.available(), 3u);
  sem.try_acquire(1)->forget();
  EXPECT_EQ(sem.available(), 2u);
}

// Across many tasks on many threads the count never goes above the limit.
TEST(Semaphore, BoundsConcurrencyAcrossThreads) {
  auto peak = rt::block_on([]() -> asio::awaitable<int> {
    rt::Semaphore sem(3);
    auto live = std::make_shared<std::atomic<int>>(0);
    auto max_seen = std::make_shared<std::atomic<int>>(0);
    rt::TaskSet<void> set;
    for (int i = 0; i < 64; ++i) {
      set.spawn([](rt::Semaphore sem, std::shared_ptr<std::atomic<int>> live,
                   std::shared_ptr<std::atomic<int>> max_seen) -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        int now = ++*live;
        int prev = max_seen->load();
        while (now > prev && !max_seen->compare_exchange_weak(prev, now)) {
        }
        auto nothing = [] {};
        co_await rt::blocking(nothing);
        --*live;
      }(sem, live, max_seen));
    }
    for (auto& j : co_await set.join_all()) EXPECT_TRUE(j.ok());
    EXPECT_EQ(sem.available(), 3u);
    co_return max_seen->load();
  }());
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 1);
}

asio::awaitable<void> mutex_user(rt::Mutex mu, int id, bool* started, std::vector<int>* got) {
  *started = true;
  auto g = co_await mu.lock();
  got->push_back(id);
  co_await rt::sleep(1ms);  // held across a timer
  got->push_back(id);
}

TEST(Mutex, FifoAndHeldAcrossSuspension) {
  auto order = rt::block_on([]() -> asio::awaitable<std::vector<int>> {
    rt::Mutex mu;
    std::vector<int> got;
    auto first = co_await mu.lock();
    EXPECT_TRUE(mu.is_locked());
    EXPECT_FALSE(mu.try_lock().has_value());
    bool started[3] = {};
    for (int i = 0; i < 3; ++i) co_await start_in_order(mutex_user(mu, i, &started[i], &got), &started[i]);
    first.unlock();
    co_await yield_until([&] { return got.size() == 6; });
    EXPECT_FALSE(mu.is_locked());
    co_return got;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

// A task of the parent holds the lock and a permit, and another waits for
// the lock, at the fork: neither exists in the child, which gets every
// permit free; the parent's count is untouched.
TEST(Semaphore, ForkedChildStartsWithEveryPermitFree) {
  QV_SKIP_THREADED_FORK();
  rt::Semaphore sem(3);
  rt::Mutex mu;
  std::atomic<bool> stop{false};
  std::latch held(1);
  std::thread holder([&] {
    rt::block_on([&]() -> asio::awaitable<void> {
      auto guard = co_await mu.lock();
      auto permits = co_await sem.acquire(2);
      held.count_down();
      while (!stop.load()) co_await rt::sleep(5ms);
    }());
  });
  held.wait();
  std::thread waiter([&] { rt::block_on([&]() -> asio::awaitable<void> { auto g = co_await mu.lock(); }()); });
  while (sem.available() != 1 || !mu.is_locked()) std::this_thread::yield();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(15);
    const bool fresh = sem.available() == 3 && !mu.is_locked();
    const bool usable = rt::block_on([&]() -> asio::awaitable<bool> {
      auto all = co_await sem.acquire(3);
      auto guard = co_await mu.lock();
      co_return sem.available() == 0 && mu.is_locked();
    }());
    _exit(fresh && usable && sem.available() == 3 && !mu.is_locked() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  stop.store(true);
  holder.join();
  waiter.join();
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_FALSE(mu.is_locked());
}

TEST(CancelToken, ChildrenFollowTheirParentOnly) {
  rt::CancelToken root;
  auto a = root.child();
  auto a1 = a.child();
  auto b = root.child();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_THROW(b.throw_if_cancelled(), qv::Error);

  rt::CancelToken t;
  auto waiter = std::async(std::launch::async, [t] { rt::block_on(t.child().cancelled()); });
  t.cancel();
  ASSERT_TRUE(ready_within(waiter));
}

// The token in scope is the innermost one, per thread; CancelOnExit cancels
// however its scope ends.
TEST(CancelToken, ScopesNestPerThreadAndCancelOnExitFires) {
  EXPECT_EQ(rt::current_stop(), nullptr);
  rt::CancelToken outer, inner;
  {
    rt::StopScope a(outer);
    ASSERT_NE(rt::current_stop(), nullptr);
    {
      rt::StopScope b(inner);
      inner.cancel();
      EXPECT_TRUE(rt::current_stop()->is_cancelled());
      auto elsewhere = std::async(std::launch::async, [] { return rt::current_stop() == nullptr; });
      EXPECT_TRUE(elsewhere.get());
    }
    EXPECT_FALSE(rt::current_stop()->is_cancelled());  // outer again
  }
  EXPECT_EQ(rt::current_stop(), nullptr);
  rt::CancelToken done;
  try {
    rt::CancelOnExit guard(done);
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(done.is_cancelled());
}

}  // namespace
}  // namespace rt_test
