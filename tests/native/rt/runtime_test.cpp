#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../sanitizer.hpp"
#include "helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace rt_test {
namespace {

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

TEST(WorkerCount, FromReportedProcessorCount) {
  struct Case {
    std::size_t reported, workers;
  };
  for (auto c : {Case{0, 4}, Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{16, 16}, Case{24, 24}}) {
    EXPECT_EQ(rt::worker_count(c.reported), c.workers) << "reported " << c.reported;
  }
}

TEST(Runtime, ThreadsCarryTheRuntimeName) {
  auto names = rt::block_on([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // block_on drives its operation on the calling thread; a task spawned
    // on the runtime runs on a worker.
    auto on_worker = asio::co_spawn(rt::make_executor(), []() -> asio::awaitable<std::string> {
      co_return thread_name();
    }, asio::use_awaitable);
    std::string worker = co_await std::move(on_worker);
    std::string pool = co_await rt::blocking_on_pool(&thread_name);
    co_return std::pair{worker, pool};
  }());
  EXPECT_EQ(names.first, "quorvane-rt");
  EXPECT_EQ(names.second, "quorvane-rt");

  // And the OS thread list shows them.
  int named = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    if (comm && std::getline(comm, n) && n == "quorvane-rt") ++named;
  }
  EXPECT_GT(named, 0);
}

TEST(Runtime, ConcurrentFirstUseBuildsOnce) {
  rt::testing::forget_runtime();
  const auto before = rt::testing::build_attempts();
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<asio::io_context*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      seen[i] = &rt::context();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rt::testing::build_attempts() - before, 1u);
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(rt::block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(Runtime, FailedBuildIsNotRemembered) {
  rt::testing::forget_runtime();
  const auto attempts = rt::testing::build_attempts();
  const auto built = rt::testing::builds_succeeded();
  rt::testing::fail_next_builds(1, "no threads today");
  try {
    (void)rt::context();
    ADD_FAILURE() << "build should have failed";
  } catch (const qv::InternalFault& f) {
    EXPECT_STREQ(f.what(), "runtime build failed: no threads today");
  }
  EXPECT_FALSE(rt::is_built());
  EXPECT_EQ(rt::block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
  EXPECT_EQ(rt::testing::build_attempts() - attempts, 2u);
  EXPECT_EQ(rt::testing::builds_succeeded() - built, 1u);
}

TEST(Runtime, ThreadsWaitingOnAFailedBuildRetry) {
  rt::testing::forget_runtime();
  const auto attempts = rt::testing::build_attempts();
  rt::testing::fail_next_builds(1);
  constexpr int kThreads = 6;
  std::latch go(kThreads);
  std::atomic<int> failed{0}, ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      try {
        (void)rt::context();
        ++ok;
      } catch (const qv::InternalFault&) {
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(ok.load(), kThreads - 1);
  EXPECT_EQ(rt::testing::build_attempts() - attempts, 2u);
}

TEST(BlockOn, ValuesAndExceptionsComeBackUnchanged) {
  EXPECT_EQ(rt::block_on([]() -> asio::awaitable<std::string> { co_return "x"; }()), "x");
  try {
    rt::block_on([]() -> asio::awaitable<void> {
      throw qv::Error::provider("down");
      co_return;
    }());
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Provider);
  }
  EXPECT_THROW(rt::block_on([]() -> asio::awaitable<void> {
                 throw qv::InternalFault("bad");
                 co_return;
               }()),
               qv::InternalFault);
  EXPECT_FALSE(rt::on_worker_thread());
}

// An operation that never waits, handler after handler, still meets the
// interrupt checks and is cancelled by them (the bound only keeps a broken
// build from spinning for ever).
TEST(BlockOn, AnOperationThatNeverWaitsIsStillInterrupted) {
  constexpr std::uint64_t kBound = std::uint64_t{1} << 26;
  std::uint64_t turns = 0;
  std::atomic<int> checks{0};
  const std::function<bool()> interrupted = [&] {
    ++checks;
    return true;
  };
  auto spin = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cs = co_await asio::this_coro::cancellation_state;
    while (turns < kBound) {
      if (cs.cancelled() != asio::cancellation_type::none) throw qv::Error::cancelled();
      ++turns;
      co_await asio::post(ex, asio::use_awaitable);
    }
  };
  EXPECT_THROW(rt::block_on(spin(), &interrupted), qv::Error);
  EXPECT_GE(checks.load(), 1);
  EXPECT_LT(turns, kBound);
}

long voluntary_switches() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_nvcsw;
}

// With nothing to check meanwhile, a thread in block_on sleeps until its
// operation has something for it (it used to wake every 50 ms: 40 times in
// these 2 s). The runtime is started first, and the bound leaves room for
// the few switches a loaded or sanitized run adds (locks met on the way).
TEST(BlockOn, SleepsUntilThereIsSomethingToDo) {
  rt::block_on(rt::sleep(1ms));
  const long before = voluntary_switches();
  rt::block_on(rt::sleep(2s));
  EXPECT_LT(voluntary_switches() - before, 16);
}

// Every worker at once calls block_on from inside a task; the nested
// operations can only finish when the workers' duty passed to stand-ins.
TEST(BlockOn, NestedFromEveryWorkerAtOnce) {
  const std::size_t workers = rt::worker_count(rt::reported_processors());
  const std::size_t tasks = workers + 1;
  rt::CancelToken gate;
  std::latch inside(static_cast<std::ptrdiff_t>(tasks));
  std::atomic<int> on_worker{0};
  auto all = std::async(std::launch::async, [&] {
    return rt::block_on([](rt::CancelToken gate, std::latch* inside, std::atomic<int>* on_worker,
                           std::size_t tasks) -> asio::awaitable<int> {
      rt::TaskSet<int> set;
      for (std::size_t i = 0; i < tasks; ++i) {
        set.spawn([](rt::CancelToken gate, std::latch* inside, std::atomic<int>* on_worker) -> asio::awaitable<int> {
          if (rt::on_worker_thread()) ++*on_worker;
          inside->count_down();
          // Blocks this worker thread until the gate opens.
          rt::block_on(gate.cancelled());
          // The nested call itself also needs a free thread.
          co_return rt::block_on([]() -> asio::awaitable<int> {
            co_await rt::sleep(1ms);
            co_return 1;
          }());
        }(gate, inside, on_worker));
      }
      int sum = 0;
      for (auto& j : co_await set.join_all()) sum += j.ok() ? j.value() : 100;
      co_return sum;
    }(gate, &inside, &on_worker, tasks));
  });
  inside.wait();  // every task is (about to be) parked in block_on
  gate.cancel();
  ASSERT_TRUE(ready_within(all)) << "nested block_on deadlocked";
  EXPECT_EQ(all.get(), static_cast<int>(tasks));
  EXPECT_EQ(on_worker.load(), static_cast<int>(tasks));
}

TEST(BlockOn, FromABlockingPoolThread) {
  // A callback on the pool calling back into the module.
  int v = rt::block_on(rt::blocking_on_pool([] {
    EXPECT_TRUE(rt::on_blocking_thread());
    return rt::block_on([]() -> asio::awaitable<int> { co_return 41; }()) + 1;
  }));
  EXPECT_EQ(v, 42);
}

TEST(Blocking, ResultsAndExceptionsPassThrough) {
  EXPECT_EQ(rt::block_on(rt::blocking([] { return std::string("done"); })), "done");
  try {
    rt::block_on(rt::blocking([]() -> int { throw qv::Error::invalid_input("bad row"); }));
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::InvalidInput);
    EXPECT_EQ(e.detail(), "bad row");
  }
  EXPECT_EQ(thrown_text([] { rt::block_on(rt::blocking([] { throw std::runtime_error("disk"); })); }), "disk");
  // With arguments, the closure is built inside the library.
  auto shared = std::make_shared<std::string>("abc");
  auto n = rt::block_on([](std::shared_ptr<std::string> s) -> asio::awaitable<std::size_t> {
    auto size_plus = [](std::shared_ptr<std::string> t, std::size_t extra) { return t->size() + extra; };
    const std::size_t extra = 2;
    co_return co_await rt::blocking(size_plus, s, extra);
  }(shared));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(shared.use_count(), 1);
}

constexpr int kJobs = 24;

TEST(Blocking, PoolGrowsSoThatWaitingJobsDoNotStarve) {
  // Each job waits for all the others: only possible when they run at once.
  auto sum = rt::block_on([]() -> asio::awaitable<int> {
    auto meet = std::make_shared<std::latch>(kJobs);
    rt::TaskSet<int> set;
    for (int i = 0; i < kJobs; ++i) {
      set.spawn(rt::blocking([meet, i] {
        meet->arrive_and_wait();
        return i;
      }));
    }
    int s = 0;
    for (auto& j : co_await set.join_all()) s += j.value();
    co_return s;
  }());
  EXPECT_EQ(sum, kJobs * (kJobs - 1) / 2);
}

TEST(Blocking, CancelledWaiterLeavesTheJobToFinish) {
  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<int>>();
  auto fin = finished->get_future();
  rt::block_on([](std::shared_ptr<std::promise<void>> started, std::shared_ptr<std::promise<void>> release,
                  std::shared_ptr<std::promise<int>> finished) -> asio::awaitable<void> {
    // The closures are named: see the g++ 12 note in runtime.hpp.
    auto job = [started, go = release->get_future().share(), finished] {
      started->set_value();
      go.wait();
      finished->set_value(3);
      return 3;
    };
    rt::TaskSet<int> set;
    set.spawn(rt::blocking(std::move(job)));
    // Cancel the waiter only once the job runs.
    auto running = [s = started->get_future()]() mutable { return ready_within(s); };
    CO_ASSERT_TRUE(co_await rt::blocking(std::move(running)));
    set.abort_all();
    auto j = co_await set.join_next();
    CO_ASSERT_TRUE(j->failure() != nullptr);
    EXPECT_TRUE(j->failure()->is_cancelled());
  }(started, release, finished));
  release->set_value();
  ASSERT_TRUE(ready_within(fin));
  EXPECT_EQ(fin.get(), 3);
}

TEST(Blocking, ThreadHooksRunOnNewPoolThreads) {
  static std::atomic<int> starts{0}, exits{0};
  rt::set_blocking_thread_hooks([] { ++starts; }, [] { ++exits; });
  rt::testing::set_blocking_keep_alive(1ms);
  const std::size_t jobs = rt::testing::blocking_threads() + 2;
  rt::block_on([](std::size_t jobs) -> asio::awaitable<void> {
    auto meet = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(jobs));
    rt::TaskSet<void> set;
    for (std::size_t i = 0; i < jobs; ++i) set.spawn(rt::blocking([meet] { meet->arrive_and_wait(); }));
    co_await set.join_all();
  }(jobs));
  EXPECT_GE(starts.load(), 2);
  // Idle threads retire and run the exit hook.
  for (int i = 0; i < 20000 && exits.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(exits.load(), 1);
  rt::set_blocking_thread_hooks(nullptr, nullptr);
  rt::testing::set_blocking_keep_alive(std::chrono::milliseconds(10000));
}

// With no pool thread to be had, a job of the operation queued elsewhere is
// offered to the waiting thread; a job the running handler queues meanwhile
// waits behind it instead of running first (the offered one may be what the
// busy pool threads wait for).
asio::awaitable<void> offered_from_a_task(std::shared_ptr<std::vector<std::string>> order,
                                          std::shared_ptr<std::mutex> mu, rt::Semaphore done) {
  auto job = [order, mu] {
    std::lock_guard lk(*mu);
    order->push_back("offered");
  };
  co_await rt::blocking(std::move(job));
  done.add_permits(1);
}

TEST(Blocking, AnOfferedJobRunsBeforeTheWaitingThreadsNextOne) {
  // Only the waiting thread can run jobs: no pool thread is left or started.
  rt::testing::set_blocking_keep_alive(1ms);
  // Idle threads end after the keep-alive they started waiting with (up to 10 s).
  for (int i = 0; i < 4000 && rt::testing::blocking_threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rt::testing::blocking_threads(), 0u);
  rt::testing::set_max_blocking_threads(0);
  auto order = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  using Order = std::shared_ptr<std::vector<std::string>>;
  auto op = [](Order order, std::shared_ptr<std::mutex> mu) -> asio::awaitable<bool> {
    rt::Semaphore done(0);
    asio::co_spawn(rt::make_executor(), offered_from_a_task(order, mu, done), asio::detached);
    // This handler keeps the thread until the task's job waits for it.
    for (int i = 0; i < 200000 && rt::testing::queued_blocking_jobs() == 0; ++i)
      std::this_thread::sleep_for(50us);
    const bool queued = rt::testing::queued_blocking_jobs() == 1;
    auto next = [order, mu] {
      std::lock_guard lk(*mu);
      order->push_back("next");
    };
    co_await rt::blocking(std::move(next));
    co_await done.acquire();
    co_return queued;
  };
  const bool queued = rt::block_on(op(order, mu));
  rt::testing::set_max_blocking_threads(512);
  rt::testing::set_blocking_keep_alive(std::chrono::milliseconds(10000));
  EXPECT_TRUE(queued);
  EXPECT_EQ(*order, (std::vector<std::string>{"offered", "next"}));
}

TEST(Fork, ChildBuildsItsOwnRuntime) {
  QV_SKIP_THREADED_FORK();
  ASSERT_EQ(rt::block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
  (void)rt::random_u64();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    std::uint64_t out[2] = {0, 0};
    out[0] = static_cast<std::uint64_t>(rt::block_on([]() -> asio::awaitable<int> {
      co_await rt::sleep(1ms);
      auto nine = [] { return 9; };
      co_return co_await rt::blocking(nine);
    }()));
    out[1] = rt::random_u64();
    (void)!write(fds[1], out, sizeof(out));
    _exit(0);
  }
  close(fds[1]);
  std::uint64_t got[2] = {0, 0};
  ASSERT_EQ(read(fds[0], got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got[0], 9u);
  // The child's generator was reseeded, not a copy of the parent's.
  EXPECT_NE(got[1], rt::random_u64());
}

// Counts threads that ended whole: a thread-local's destructor runs only once
// the thread's unwinding has finished.
std::atomic<int> g_threads_ended{0};
struct EndSentinel {
  bool armed = false;
  ~EndSentinel() {
    if (armed) g_threads_ended.fetch_add(1);
  }
};
thread_local EndSentinel t_end_sentinel;

[[noreturn]] void end_this_thread() {
  t_end_sentinel.armed = true;
  pthread_exit(nullptr);
}

// The interpreter ends a thread that wants its lock back while it finalizes
// with pthread_exit; a pool job or a worker's handler ended that way takes
// nothing else down.
TEST(Runtime, AThreadEndedInsideAJobOrAHandlerEndsAlone) {
  QV_SKIP_THREADED_FORK();
  ASSERT_EQ(rt::block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    rt::spawn([]() -> asio::awaitable<void> {
      auto end = [] { end_this_thread(); };
      co_await rt::blocking_on_pool(std::move(end));
    }());
    asio::post(rt::context(), [] { end_this_thread(); });
    while (g_threads_ended.load() < 2) std::this_thread::sleep_for(1ms);
    const int v = rt::block_on([]() -> asio::awaitable<int> {
      auto seven = [] { return 7; };
      co_return co_await rt::blocking_on_pool(seven);
    }());
    _exit(v == 7 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Random, UniformRangesAndPerThreadStreams) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    double d = rt::random_double();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    seen.insert(rt::random_u64());
  }
  EXPECT_EQ(seen.size(), 1000u);
  std::uint64_t other = 0;
  std::thread([&] { other = rt::random_u64(); }).join();
  EXPECT_EQ(seen.count(other), 0u);
}

}  // namespace
}  // namespace rt_test
