// Where I/O objects and blocking work live relative to block_on, and
// cancelling in-flight descriptor I/O from deadlines and races.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "helpers.hpp"
#include "rt/driver.hpp"

namespace rt_test {
namespace {

using asio::posix::stream_descriptor;
using Socket = asio::local::stream_protocol::socket;

std::array<int, 2> make_pipe() {
  std::array<int, 2> p{-1, -1};
  EXPECT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
  return p;
}

// I/O objects an operation makes and hands out: they outlive the call and
// the thread that made it.
struct Made {
  std::unique_ptr<asio::steady_timer> timer;
  std::unique_ptr<stream_descriptor> pipe_r, pipe_w;
  std::unique_ptr<Socket> sock_a, sock_b;
  bool on_runtime = true;
};

asio::awaitable<std::shared_ptr<Made>> make_io() {
  auto ex = co_await asio::this_coro::executor;
  auto m = std::make_shared<Made>();
  auto p = make_pipe();
  m->timer = std::make_unique<asio::steady_timer>(ex);
  m->pipe_r = std::make_unique<stream_descriptor>(ex, p[0]);
  m->pipe_w = std::make_unique<stream_descriptor>(ex, p[1]);
  m->sock_a = std::make_unique<Socket>(ex);
  m->sock_b = std::make_unique<Socket>(ex);
  asio::local::connect_pair(*m->sock_a, *m->sock_b);
  auto* runtime = static_cast<asio::execution_context*>(&rt::context());
  for (auto* c : {&asio::query(m->timer->get_executor(), asio::execution::context),
                  &asio::query(m->pipe_r->get_executor(), asio::execution::context),
                  &asio::query(m->sock_a->get_executor(), asio::execution::context)})
    m->on_runtime = m->on_runtime && c == runtime;
  co_return m;
}

template <class Stream>
asio::awaitable<std::string> round_trip(Stream& w, Stream& r, std::string text) {
  auto wbuf = asio::buffer(text);
  auto write = asio::async_write(w, wbuf, asio::use_awaitable);
  co_await std::move(write);
  std::string got(text.size(), '\0');
  auto rbuf = asio::buffer(got);
  auto read = asio::async_read(r, rbuf, asio::use_awaitable);
  co_await std::move(read);
  co_return got;
}

asio::awaitable<bool> use_io(std::shared_ptr<Made> m) {
  m->timer->expires_after(1ms);
  auto wait = m->timer->async_wait(asio::use_awaitable);
  co_await std::move(wait);
  auto piped = round_trip(*m->pipe_w, *m->pipe_r, "through the pipe");
  const bool pipe_ok = co_await std::move(piped) == "through the pipe";
  auto sent = round_trip(*m->sock_a, *m->sock_b, "through the socket");
  const bool sock_ok = co_await std::move(sent) == "through the socket";
  co_return pipe_ok && sock_ok;
}

TEST(IoBinding, ObjectsMadeInAnOperationOutliveItsThread) {
  std::shared_ptr<Made> made;
  std::thread([&] { made = rt::block_on(make_io()); }).join();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->on_runtime) << "bound to the driving thread's context";
  // Bounded: an object left on the ended thread's context would never complete.
  EXPECT_TRUE(rt::block_on(rt::with_deadline(20s, use_io(made))));
  // And from a task on the workers as well.
  auto again = [](std::shared_ptr<Made> m) -> asio::awaitable<bool> {
    auto inner = asio::co_spawn(rt::make_executor(), use_io(std::move(m)), asio::use_awaitable);
    co_return co_await std::move(inner);
  };
  EXPECT_TRUE(rt::block_on(rt::with_deadline(20s, again(made))));
}

TEST(IoBindingDeathTest, ADrivingContextEndingWithIoObjectsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread([] {
          rt::block_on([]() -> asio::awaitable<void> {
            // Straight on the driving context, bypassing the executor that
            // prevents it (leaked: the context's end must fail loudly).
            new asio::steady_timer(*rt::detail::driving_context());
            co_return;
          }());
        }).join();
      },
      "destroyed with I/O objects registered");
}

// --- where blocking work runs ---

bool on_pool() { return rt::on_blocking_thread(); }

asio::awaitable<bool> direct() { co_return co_await rt::blocking(&on_pool); }

asio::awaitable<bool> under_deadline() {
  auto op = rt::with_deadline(30s, rt::blocking(&on_pool));
  co_return co_await std::move(op);
}

asio::awaitable<bool> as_race_contender() {
  auto r = rt::race(rt::blocking(&on_pool));
  co_return (co_await std::move(r)).value;
}

asio::awaitable<bool> in_spawned_task() {
  auto t = asio::co_spawn(rt::make_executor(), rt::blocking(&on_pool), asio::use_awaitable);
  co_return co_await std::move(t);
}

asio::awaitable<bool> asked_for_the_pool() { co_return co_await rt::blocking_on_pool(&on_pool); }

// Work of the same operation on the waiting thread: a job run there would
// hold it up until the job ends.
asio::awaitable<bool> beside_a_sibling_on_a_timer() {
  auto ex = co_await asio::this_coro::executor;
  rt::TaskSet<void> set;
  set.spawn_on(ex, rt::sleep(std::chrono::hours(1)));
  co_await yield();  // the sibling is parked on its timer now
  const bool pool = co_await rt::blocking(&on_pool);
  set.abort_all();
  co_await set.join_all();
  co_return pool;
}

asio::awaitable<void> wait_for_permit(rt::Semaphore sem) { co_await sem.acquire(); }

asio::awaitable<bool> beside_a_parked_sibling() {
  auto ex = co_await asio::this_coro::executor;
  rt::Semaphore sem(0);
  rt::TaskSet<void> set;
  set.spawn_on(ex, wait_for_permit(sem));
  co_await yield();
  const bool pool = co_await rt::blocking(&on_pool);
  sem.add_permits(1);
  co_await set.join_all();
  co_return pool;
}

asio::awaitable<bool> while_a_sibling_is_queued() {
  auto ex = co_await asio::this_coro::executor;
  rt::TaskSet<void> set;
  set.spawn_on(ex, yield());  // not started yet: its start is queued here
  const bool pool = co_await rt::blocking(&on_pool);
  co_await set.join_all();
  co_return pool;
}

asio::awaitable<bool> as_a_branch_of_and() {
  using namespace asio::experimental::awaitable_operators;
  auto both = rt::blocking(&on_pool) && rt::sleep(1ms);
  co_return co_await std::move(both);
}

// A way of awaiting blocking work, and whether it lands on the pool.
struct WhereCase {
  const char* name;
  asio::awaitable<bool> (*make)();
  bool on_pool;
};

TEST(Blocking, RunsOnTheWaitingThreadOnlyForItsOwnOperation) {
  const WhereCase cases[] = {
      {"awaited by the operation itself", &direct, false},
      {"under a deadline", &under_deadline, true},
      {"a race contender", &as_race_contender, true},
      {"in a task on the workers", &in_spawned_task, true},
      {"asked for the pool", &asked_for_the_pool, true},
      {"beside a sibling on a timer", &beside_a_sibling_on_a_timer, true},
      {"beside a sibling parked on a semaphore", &beside_a_parked_sibling, true},
      {"while a sibling's start is queued", &while_a_sibling_is_queued, true},
      {"a branch of &&", &as_a_branch_of_and, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::block_on(c.make()), c.on_pool) << c.name;
  // A job run on the waiting thread still ends the wait with its exception.
  EXPECT_EQ(thrown_text([] { rt::block_on(rt::blocking([]() -> int { throw std::runtime_error("row"); })); }), "row");
}

// Work held to completion: under a deadline it too stays on the waiting
// thread (the deadline takes its answer however late); a race, a task on the
// workers and anything inside a race still get the pool.
asio::awaitable<bool> held() { co_return co_await rt::blocking_holding(&on_pool); }

asio::awaitable<bool> held_under_deadline() {
  auto op = rt::with_deadline(30s, held());
  co_return co_await std::move(op);
}

asio::awaitable<bool> held_under_two_deadlines() {
  auto op = rt::with_deadline(30s, held_under_deadline());
  co_return co_await std::move(op);
}

asio::awaitable<bool> held_as_race_contender() {
  auto r = rt::race(held());
  co_return (co_await std::move(r)).value;
}

asio::awaitable<bool> held_under_deadline_in_race() {
  auto r = rt::race(held_under_deadline());
  co_return (co_await std::move(r)).value;
}

asio::awaitable<bool> held_in_race_under_deadline() {
  auto op = rt::with_deadline(30s, held_as_race_contender());
  co_return co_await std::move(op);
}

asio::awaitable<bool> held_under_deadline_in_task() {
  auto t = asio::co_spawn(rt::make_executor(), held_under_deadline(), asio::use_awaitable);
  co_return co_await std::move(t);
}

// `where` awaited while a sibling of its caller waits on a timer.
asio::awaitable<bool> beside_a_sibling_on_a_timer(asio::awaitable<bool> (*where)()) {
  auto ex = co_await asio::this_coro::executor;
  rt::TaskSet<void> set;
  set.spawn_on(ex, rt::sleep(std::chrono::hours(1)));
  co_await yield();
  const bool pool = co_await where();
  set.abort_all();
  co_await set.join_all();
  co_return pool;
}

asio::awaitable<bool> held_beside_a_sibling_on_a_timer() { return beside_a_sibling_on_a_timer(&held); }

// Under a deadline the waiting thread is held only while the op has it to
// itself: a sibling of the caller, or one the op started, keeps its turn.
asio::awaitable<bool> held_under_deadline_beside_a_sibling_on_a_timer() {
  return beside_a_sibling_on_a_timer(&held_under_deadline);
}

asio::awaitable<bool> held_under_two_deadlines_beside_a_sibling() {
  return beside_a_sibling_on_a_timer(&held_under_two_deadlines);
}

asio::awaitable<bool> held_beside_a_sibling_inside_a_deadline() {
  auto op = rt::with_deadline(30s, held_beside_a_sibling_on_a_timer());
  co_return co_await std::move(op);
}

asio::awaitable<bool> held_after_a_sibling_inside_a_deadline_ended() {
  auto inner = []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    rt::TaskSet<void> set;
    set.spawn_on(ex, rt::sleep(1ms));
    co_await set.join_all();
    co_return co_await held();
  };
  auto op = rt::with_deadline(30s, inner());
  co_return co_await std::move(op);
}

// Past its deadline by the time it ends: the answer, or the error, is its own.
asio::awaitable<int> late(bool fail) {
  auto job = [fail] {
    std::this_thread::sleep_for(100ms);
    if (fail) throw qv::Error::parse("late and bad");
    return 7;
  };
  co_return co_await rt::blocking_holding(std::move(job));
}

TEST(Blocking, HeldWorkStaysOnTheWaitingThreadUnderADeadlineOnly) {
  const WhereCase cases[] = {
      {"awaited by the operation itself", &held, false},
      {"under a deadline", &held_under_deadline, false},
      {"under two deadlines", &held_under_two_deadlines, false},
      {"a race contender", &held_as_race_contender, true},
      {"under a deadline in a race", &held_under_deadline_in_race, true},
      {"in a race under a deadline", &held_in_race_under_deadline, true},
      {"under a deadline in a task on the workers", &held_under_deadline_in_task, true},
      {"beside a sibling on a timer", &held_beside_a_sibling_on_a_timer, true},
      {"under a deadline beside a sibling on a timer", &held_under_deadline_beside_a_sibling_on_a_timer, true},
      {"under two deadlines beside a sibling", &held_under_two_deadlines_beside_a_sibling, true},
      {"beside a sibling inside a deadline", &held_beside_a_sibling_inside_a_deadline, true},
      {"inside a deadline once its sibling ended", &held_after_a_sibling_inside_a_deadline_ended, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::block_on(c.make()), c.on_pool) << c.name;
  // Plain blocking work under a deadline still goes to the pool.
  EXPECT_TRUE(rt::block_on(under_deadline()));
  EXPECT_EQ(rt::block_on(rt::with_deadline(1ms, late(false))), 7);
  try {
    rt::block_on(rt::with_deadline(1ms, late(true)));
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Parse);
  }
}

TEST(Blocking, CallsInARowWithPoolJobsNeverStall) {
  // The pool thread lets go of the waiter's context only after its post; a
  // later call on that context must not be stopped by it. Bounded: a stalled
  // call fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done] {
    for (int i = 0; i < 50000; ++i) rt::block_on(rt::blocking_on_pool(&on_pool));
    done->set_value();
  }).detach();
  EXPECT_TRUE(ready_within(finished, std::chrono::seconds(120)));
}

// --- a caller's own context ---

asio::awaitable<void> pool_job() { co_await rt::blocking_on_pool(&on_pool); }

asio::awaitable<void> release_soon(rt::Semaphore sem) {
  co_await rt::sleep(0ms);
  sem.add_permits(1);
}

asio::awaitable<void> permit_from_a_task() {
  rt::Semaphore sem(0);
  rt::spawn(release_soon(sem));
  co_await sem.acquire();
}

asio::awaitable<void> marked_done(asio::awaitable<void> (*make)(), bool* done) {
  co_await make();
  *done = true;
}

TEST(ForeignContext, EndsRightAfterRunWhileItsWakerStillPosts) {
  // The waker (a pool thread, a runtime worker) posts the wake-up into the
  // caller's context; once the coroutine ends, run() returns and the
  // context is destroyed at once. The waker must be done with it by then.
  struct Case {
    const char* name;
    asio::awaitable<void> (*make)();
  };
  const Case cases[] = {{"a pool job", &pool_job}, {"a permit from a runtime task", &permit_from_a_task}};
  for (const auto& c : cases) {
    for (int i = 0; i < 2000; ++i) {
      auto ctx = std::make_unique<asio::io_context>(1);
      bool done = false;
      asio::co_spawn(*ctx, marked_done(c.make, &done), asio::detached);
      ctx->run();
      ctx.reset();
      ASSERT_TRUE(done) << c.name;
    }
  }
}

// --- cancelling in-flight descriptor I/O ---

// What one task cancels its I/O on: an empty pipe and an idle socket (reads
// wait), a full pipe and a full socket (writes wait), and a pipe that a
// writer thread feeds a byte at a time (reads race their cancellation).
struct Ends {
  std::unique_ptr<stream_descriptor> empty_r, full_w, fed_r;
  std::unique_ptr<Socket> idle, full, idle_peer, full_peer;
  int fed_w = -1, empty_w = -1, full_r = -1;
  std::atomic<std::size_t> fed{0};
  std::size_t got = 0;
  ~Ends() {
    for (int fd : {fed_w, empty_w, full_r})
      if (fd >= 0) ::close(fd);
  }
};

void fill(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char block[4096] = {};
  while (::write(fd, block, sizeof(block)) > 0) {
  }
}

asio::awaitable<std::shared_ptr<Ends>> open_ends() {
  auto ex = co_await asio::this_coro::executor;
  auto e = std::make_shared<Ends>();
  auto a = make_pipe(), b = make_pipe(), c = make_pipe();
  e->empty_r = std::make_unique<stream_descriptor>(ex, a[0]);
  e->empty_w = a[1];
  fill(b[1]);
  e->full_w = std::make_unique<stream_descriptor>(ex, b[1]);
  e->full_r = b[0];
  e->fed_r = std::make_unique<stream_descriptor>(ex, c[0]);
  e->fed_w = c[1];
  ::fcntl(c[1], F_SETFL, ::fcntl(c[1], F_GETFL) | O_NONBLOCK);
  e->idle = std::make_unique<Socket>(ex);
  e->idle_peer = std::make_unique<Socket>(ex);
  asio::local::connect_pair(*e->idle, *e->idle_peer);
  e->full = std::make_unique<Socket>(ex);
  e->full_peer = std::make_unique<Socket>(ex);
  asio::local::connect_pair(*e->full, *e->full_peer);
  fill(e->full->native_handle());
  co_return e;
}

enum class Target { PipeRead, PipeWrite, SocketRead, SocketWrite, FedRead };
constexpr Target kTargets[] = {Target::PipeRead, Target::PipeWrite, Target::SocketRead, Target::SocketWrite,
                               Target::FedRead};

template <class Stream>
asio::awaitable<std::size_t> some(Stream& s, bool write) {
  std::array<char, 64> buf{};
  auto b = asio::buffer(buf);
  if (write) {
    auto op = s.async_write_some(b, asio::use_awaitable);
    co_return co_await std::move(op);
  }
  auto op = s.async_read_some(b, asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<std::size_t> io_on(std::shared_ptr<Ends> e, Target t) {
  std::optional<asio::awaitable<std::size_t>> op;
  switch (t) {
    case Target::PipeRead: op.emplace(some(*e->empty_r, false)); break;
    case Target::PipeWrite: op.emplace(some(*e->full_w, true)); break;
    case Target::SocketRead: op.emplace(some(*e->idle, false)); break;
    case Target::SocketWrite: op.emplace(some(*e->full, true)); break;
    case Target::FedRead: op.emplace(some(*e->fed_r, false)); break;
  }
  const std::size_t n = co_await std::move(*op);
  if (t == Target::FedRead) e->got += n;  // counted by the read itself, whoever wins
  co_return n;
}

asio::awaitable<std::size_t> slept(rt::Clock::duration d) {
  co_await rt::sleep(d);
  co_return 0;
}

struct Tally {
  std::atomic<int> ended{0}, completed{0}, stopped{0}, failed{0};
};

// One cancelled (or, when data came first, completed) operation.
asio::awaitable<void> attempt(std::shared_ptr<Ends> e, Target t, bool by_race, rt::Clock::duration d, Tally& tally) {
  try {
    if (by_race) {
      auto r = rt::race(io_on(e, t), slept(d));
      auto won = co_await std::move(r);
      ++(won.index == 0 ? tally.completed : tally.stopped);
    } else {
      auto w = rt::with_deadline(d, io_on(e, t));
      co_await std::move(w);
      ++tally.completed;
    }
  } catch (const qv::Error& x) {
    ++(x.kind() == qv::ErrorKind::Timeout ? tally.stopped : tally.failed);
  } catch (...) {
    ++tally.failed;
  }
  ++tally.ended;
}

asio::awaitable<void> series(std::shared_ptr<Ends> e, int from, int count, Tally& tally) {
  static constexpr rt::Clock::duration kWaits[] = {0us, 20us, 100us, 300us};
  for (int i = from; i < from + count; ++i) {
    auto one = attempt(e, kTargets[i % 5], (i / 5) % 2 == 1, kWaits[(i / 10) % 4], tally);
    co_await std::move(one);
  }
}

asio::awaitable<void> drain_into(std::shared_ptr<Ends> e) {
  // What the feeder wrote and no read took is still in the pipe.
  e->fed_r->non_blocking(true);
  std::array<char, 4096> buf{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = e->fed_r->read_some(asio::buffer(buf), ec);
    if (ec) break;
    e->got += n;
  }
  co_return;
}

TEST(CancelledIo, TenThousandReadsAndWritesCancelledByDeadlinesAndRaces) {
  constexpr int kOps = 10000;
  constexpr int kTasks = 6;  // on the workers, besides the waiting thread's own series
  constexpr int kShare = kOps / (kTasks + 1);
  Tally tally;
  std::vector<std::shared_ptr<Ends>> all;
  std::atomic<bool> stop{false};
  std::thread feeder;
  rt::block_on([](Tally& tally, std::vector<std::shared_ptr<Ends>>& all, std::atomic<bool>& stop,
                  std::thread& feeder) -> asio::awaitable<void> {
    for (int i = 0; i <= kTasks; ++i) {
      auto opened = asio::co_spawn(rt::make_executor(), open_ends(), asio::use_awaitable);
      all.push_back(co_await std::move(opened));
    }
    feeder = std::thread([&all, &stop] {
      for (unsigned round = 0; !stop.load(); ++round) {
        for (auto& e : all)
          if (::write(e->fed_w, "x", 1) == 1) ++e->fed;
        std::this_thread::sleep_for(std::chrono::microseconds(50 + round % 100));
      }
    });
    rt::TaskSet<void> set;
    for (int t = 0; t < kTasks; ++t) set.spawn(series(all[t], t * kShare, kShare, tally));
    // The waiting thread's own: its deadlines and races run on its context.
    auto own = series(all[kTasks], kTasks * kShare, kOps - kTasks * kShare, tally);
    co_await std::move(own);
    co_await set.join_all();
  }(tally, all, stop, feeder));
  stop.store(true);
  feeder.join();
  EXPECT_EQ(tally.ended.load(), kOps);
  EXPECT_EQ(tally.failed.load(), 0);
  EXPECT_GT(tally.stopped.load(), kOps / 2);
  for (auto& e : all) {
    rt::block_on(drain_into(e));
    EXPECT_EQ(e->got, e->fed.load()) << "a byte was read twice or lost";
  }
  // Every descriptor still works after all that.
  for (auto& e : all) {
    auto piped = round_trip(*e->idle_peer, *e->idle, "still there");
    EXPECT_EQ(rt::block_on(rt::with_deadline(20s, std::move(piped))), "still there");
  }
}

}  // namespace
}  // namespace rt_test
