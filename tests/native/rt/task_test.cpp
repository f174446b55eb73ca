#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "helpers.hpp"
#include "rt/escape.hpp"
#include "rt/stream.hpp"

namespace rt_test {
namespace {

// A task that waits on `rx` and returns what it got (or throws on request).
asio::awaitable<int> wait_for(rt::OneshotReceiver<int> rx) {
  auto v = co_await rx.recv();
  if (!v) throw qv::Error::other("no value");
  if (*v < 0) throw std::runtime_error("boom");
  co_return *v;
}

TEST(TaskSet, JoinsInCompletionOrderWithSpawnIndex) {
  auto order = rt::block_on([]() -> asio::awaitable<std::vector<std::pair<std::size_t, int>>> {
    rt::TaskSet<int> set;
    std::vector<rt::OneshotSender<int>> senders;
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = rt::oneshot<int>();
      senders.push_back(std::move(tx));
      EXPECT_EQ(set.spawn(wait_for(std::move(rx))), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(set.size(), 3u);
    std::vector<std::pair<std::size_t, int>> got;
    for (int which : {2, 0, 1}) {
      senders[which].send(10 * which);
      auto j = co_await set.join_next();
      got.emplace_back(j->index, j->value());
    }
    EXPECT_FALSE((co_await set.join_next()).has_value()) << "empty set ends at once";
    EXPECT_TRUE(set.empty());
    co_return got;
  }());
  EXPECT_EQ(order, (std::vector<std::pair<std::size_t, int>>{{2, 20}, {0, 0}, {1, 10}}));
}

TEST(TaskSet, ErrorsStayErrorsAndFaultsAreReportedNotThrown) {
  rt::block_on([]() -> asio::awaitable<void> {
    rt::TaskSet<int> set;
    auto [t0, r0] = rt::oneshot<int>();
    auto [t1, r1] = rt::oneshot<int>();
    set.spawn(wait_for(std::move(r0)));
    set.spawn(wait_for(std::move(r1)));
    t0.send(-1);                        // fault
    { auto gone = std::move(t1); }      // qv::Error
    std::vector<rt::Joined<int>> all = co_await set.join_all();
    EXPECT_EQ(all.size(), 2u);
    for (auto& j : all) {
      if (j.index == 0) {
        CO_ASSERT_TRUE(j.failure() != nullptr);
        EXPECT_TRUE(j.failure()->is_fault());
        EXPECT_EQ(j.failure()->message, "boom");
        EXPECT_EQ(j.failure()->describe(),
                  "task " + std::to_string(j.failure()->task_id) + " panicked with message \"boom\"");
      } else {
        CO_ASSERT_TRUE(j.error() != nullptr);
        EXPECT_EQ(j.error()->detail(), "no value");
      }
    }
  }());
}

// Observes how a task ended: `started` fires once its body runs (a task
// aborted before that never runs at all), `flag` is set when its wait was
// cancelled with qv::Error::cancelled(), `done` when it is gone.
struct Parking {
  std::shared_ptr<std::atomic<int>> flag = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
};

asio::awaitable<void> parked_forever(rt::CancelToken never, Parking p) {
  struct OnExit {
    std::shared_ptr<std::promise<void>> done;
    ~OnExit() { done->set_value(); }
  } on_exit{p.done};
  p.started->set_value();
  try {
    co_await never.cancelled();
  } catch (...) {
    if (is_cancelled_error(std::current_exception())) p.flag->store(1);
    throw;
  }
}

TEST(TaskSet, ReleasingTheSetAbortsUnfinishedTasks) {
  rt::CancelToken never;
  Parking p;
  auto started = p.started->get_future();
  auto gone = p.done->get_future();
  rt::block_on([](rt::CancelToken never, Parking p, std::future<void>& started) -> asio::awaitable<void> {
    rt::TaskSet<void> set;
    set.spawn(parked_forever(never, p));
    auto waited = rt::blocking([&started] { return ready_within(started); });
    EXPECT_TRUE(co_await std::move(waited));
  }(never, p, started));
  ASSERT_TRUE(ready_within(gone));
  EXPECT_EQ(p.flag->load(), 1);
}

asio::awaitable<void> escapes() {
  throw rt::Escape(std::make_exception_ptr(std::runtime_error("stop")));
  co_return;
}

TEST(TaskSet, AnEscapeAbortsTheOthersAndTheJoinRethrowsIt) {
  Parking p;
  auto started = p.started->get_future();
  auto gone = p.done->get_future();
  rt::block_on([](Parking p, std::future<void>& started, std::future<void>& gone) -> asio::awaitable<void> {
    rt::TaskSet<void> set;
    set.spawn(parked_forever(rt::CancelToken(), p));
    auto waited = rt::blocking([&started] { return ready_within(started); });
    CO_ASSERT_TRUE(co_await std::move(waited));
    set.spawn(escapes());
    bool escaped = false;
    try {
      auto joined = co_await set.join_next();
    } catch (const rt::Escape& e) {
      escaped = true;
      EXPECT_FALSE(rt::is_escape(e.inner));
    }
    EXPECT_TRUE(escaped);
    // The parked task was aborted by the join, while the set still lives.
    auto stopped = rt::blocking([&gone] { return ready_within(gone); });
    EXPECT_TRUE(co_await std::move(stopped));
  }(p, started, gone));
  EXPECT_EQ(p.flag->load(), 1);
}

TEST(TaskSet, AbortAllReportsCancelledTasks) {
  rt::block_on([]() -> asio::awaitable<void> {
    rt::TaskSet<void> set;
    Parking p;
    auto started = p.started->get_future();
    set.spawn(parked_forever(rt::CancelToken(), p));
    set.spawn([]() -> asio::awaitable<void> { co_return; }());
    auto first = co_await set.join_next();
    EXPECT_TRUE(first->ok());
    EXPECT_EQ(first->index, 1u);
    auto waited = rt::blocking([&started] { return ready_within(started); });
    CO_ASSERT_TRUE(co_await std::move(waited));
    set.abort_all();
    auto second = co_await set.join_next();
    CO_ASSERT_TRUE(second->failure() != nullptr);
    EXPECT_TRUE(second->failure()->is_cancelled());
    EXPECT_EQ(second->failure()->describe(), "task " + std::to_string(second->failure()->task_id) + " was cancelled");
    EXPECT_EQ(p.flag->load(), 1);
  }());
}

TEST(TaskSet, AbortedBeforeStartingNeverRuns) {
  // Repeated so that the abort lands before the first step at least sometimes.
  for (int i = 0; i < 50; ++i) {
    rt::block_on([]() -> asio::awaitable<void> {
      rt::TaskSet<void> set;
      Parking p;
      set.spawn(parked_forever(rt::CancelToken(), p));
      set.abort_all();
      auto j = co_await set.join_next();
      CO_ASSERT_TRUE(j->failure() != nullptr);
      EXPECT_TRUE(j->failure()->is_cancelled());
    }());
  }
}

asio::awaitable<void> take_one(rt::Receiver<int> rx) { co_await rx.recv(); }

// On a strand over a never-blocking executor (a fed task's), co_spawn queues
// an abort's emission behind the task's own steps; a task that ends first
// must not free what the queued emission reaches.
TEST(TaskSet, AnAbortQueuedBehindATaskThatEndsFirst) {
  auto seat = std::make_shared<rt::ConsumerSeat>();
  for (int i = 0; i < 3000; ++i) {
    auto [tx, rx] = rt::channel<int>(1);
    rt::TaskSet<void> set;
    set.spawn_on(rt::feeding_executor(seat), take_one(std::move(rx)));
    tx.try_send(1);
  }
}

asio::awaitable<void> one_step() { co_await asio::post(asio::use_awaitable); }

// Deadlines and races from a fed task: their strands run over the same
// never-blocking executor, so the cut or the loser's cancel is queued too.
asio::awaitable<void> cut_short_from_a_fed_task(std::shared_ptr<std::promise<void>> done) {
  for (int i = 0; i < 3000; ++i) {
    try {
      co_await rt::with_deadline(std::chrono::microseconds(i % 40), one_step());
    } catch (const qv::Error&) {
    }
    std::vector<asio::awaitable<void>> two;
    two.push_back(one_step());
    two.push_back(one_step());
    co_await rt::race(std::move(two));
  }
  done->set_value();
}

TEST(TaskSet, DeadlinesAndRacesOfAFedTaskOutliveTheirQueuedCancels) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  rt::spawn_feeding(std::make_shared<rt::ConsumerSeat>(), cut_short_from_a_fed_task(done));
  EXPECT_TRUE(ready_within(finished));
}

TEST(WithDeadline, ValueErrorAndExpiry) {
  EXPECT_EQ(rt::block_on(rt::with_deadline(60s, []() -> asio::awaitable<int> { co_return 4; }())), 4);
  try {
    rt::block_on(rt::with_deadline(60s, []() -> asio::awaitable<void> {
      throw qv::Error::parse("bad");
      co_return;
    }()));
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Parse);
  }
  // On expiry the inner work has been cancelled and has ended by the time
  // with_deadline throws.
  // Long enough for the inner work to have started even on a loaded machine.
  Parking p;
  auto gone = p.done->get_future();
  try {
    rt::block_on(rt::with_deadline(50ms, parked_forever(rt::CancelToken(), p)));
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Timeout);
  }
  EXPECT_EQ(gone.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(p.flag->load(), 1);
}

TEST(WithDeadline, CancelledCallerCancelsInnerWorkToo) {
  rt::block_on([]() -> asio::awaitable<void> {
    Parking p;
    auto started = p.started->get_future();
    rt::TaskSet<void> set;
    set.spawn(rt::with_deadline(60s, parked_forever(rt::CancelToken(), p)));
    // Abort only once the inner work is under way.
    auto waited = rt::blocking([&started] { return ready_within(started); });
    CO_ASSERT_TRUE(co_await std::move(waited));
    set.abort_all();
    auto j = co_await set.join_next();
    CO_ASSERT_TRUE(j->failure() != nullptr);
    EXPECT_TRUE(j->failure()->is_cancelled());
    EXPECT_EQ(p.flag->load(), 1);
  }());
}

// Times out `d` after its own start; `took` gets how long it waited.
asio::awaitable<void> timed_out_after(std::chrono::milliseconds d, std::shared_ptr<rt::Clock::duration> took) {
  const auto t0 = rt::now();
  try {
    co_await rt::with_deadline(d, rt::sleep(60s));
  } catch (...) {
    *took = rt::now() - t0;
    throw;
  }
}

// Deadlines queued out of order each cut their own op, none before its time;
// the ones far off are still queued when their callers cancel them.
TEST(WithDeadline, DeadlinesQueuedOutOfOrderEachCutTheirOwnOp) {
  const std::vector<std::chrono::milliseconds> waits{40ms, 5ms, 60000ms, 25ms, 1ms,  60000ms,
                                                     15ms, 30ms, 10ms,   60000ms, 20ms, 35ms};
  rt::block_on([](std::vector<std::chrono::milliseconds> waits) -> asio::awaitable<void> {
    rt::TaskSet<void> set;
    std::vector<std::shared_ptr<rt::Clock::duration>> took;
    std::size_t short_ones = 0;
    for (auto d : waits) {
      took.push_back(std::make_shared<rt::Clock::duration>(0));
      set.spawn(timed_out_after(d, took.back()));
      if (d < 60s) ++short_ones;
    }
    for (std::size_t i = 0; i < short_ones; ++i) {
      auto j = co_await set.join_next();
      CO_ASSERT_TRUE(j.has_value());
      EXPECT_LT(waits[j->index], 60s) << "a far deadline ended first";
      CO_ASSERT_TRUE(j->error() != nullptr);
      EXPECT_EQ(j->error()->kind(), qv::ErrorKind::Timeout) << j->index;
      EXPECT_GE(*took[j->index], waits[j->index]) << j->index;
    }
    set.abort_all();
    while (auto j = co_await set.join_next()) {
      EXPECT_EQ(waits[j->index], 60s);
      EXPECT_TRUE(j->failure() && j->failure()->is_cancelled()) << j->index;
    }
  }(waits));
}

// Calls that end in time leave their entries behind: the timer is armed once
// for the lot, no entry of theirs ever fires, and the queue stays small.
TEST(WithDeadline, FinishedCallsNeitherArmNorFire) {
  auto value = [](int i) -> asio::awaitable<int> { co_return i; };
  const auto before = rt::testing::deadline_queue_counts();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(rt::block_on(rt::with_deadline(60s, value(i))), i);
  auto after = rt::testing::deadline_queue_counts();
  // At most one wake for an entry queued before, and one arm after it.
  EXPECT_LE(after.wakes - before.wakes, 1u);
  EXPECT_LE(after.arms - before.arms, 2u);
  EXPECT_LE(after.rearms - before.rearms, 1u);
  EXPECT_LE(rt::testing::deadline_queue_size(), 160u) << "finished entries are not compacted";

  // Due long before the wait ends: finished entries are dropped, never fired.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(rt::block_on(rt::with_deadline(1ms, value(i))), i);
  rt::block_on(rt::sleep(30ms));
  EXPECT_EQ(rt::testing::deadline_queue_counts().fired, after.fired);
  EXPECT_THROW(rt::block_on(rt::with_deadline(1ms, rt::sleep(60s))), qv::Error);
  EXPECT_EQ(rt::testing::deadline_queue_counts().fired, after.fired + 1);
}

// On a context of its own a deadline holds work only while its op runs, so
// run() returns once the op has ended; a context destroyed with deadlines
// still queued takes them with it.
TEST(WithDeadline, PrivateContextRunsOutAndDiesWithEntriesQueued) {
  {
    asio::io_context io;
    std::optional<int> got;
    auto op = rt::with_deadline(60s, []() -> asio::awaitable<int> { co_return 7; }());
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, int v) {
      if (!e) got = v;
    });
    io.run_for(20s);
    EXPECT_TRUE(io.stopped()) << "the deadline kept the context busy";
    EXPECT_EQ(got, 7);
  }
  for (int queued : {1, 5}) {
    auto io = std::make_unique<asio::io_context>();
    auto ended = std::make_shared<int>(0);
    for (int i = 0; i < queued; ++i) {
      auto op = rt::with_deadline(std::chrono::milliseconds(60000 - i), rt::sleep(60s));
      asio::co_spawn(*io, std::move(op), [ended](std::exception_ptr) { ++*ended; });
    }
    for (int i = 0; i < 100; ++i) io->poll();
    io.reset();
    EXPECT_EQ(*ended, 0) << queued;
  }
}

TEST(Race, FirstToFinishWinsAndTheRestAreCancelled) {
  rt::block_on([]() -> asio::awaitable<void> {
    Parking p;
    auto [tx, rx] = rt::oneshot<int>();
    tx.send(8);
    std::vector<asio::awaitable<int>> racers;
    // Racers start in order on one strand, so the loser is parked before the winner ends.
    racers.push_back([](rt::CancelToken t, Parking p) -> asio::awaitable<int> {
      co_await parked_forever(t, p);
      co_return -1;
    }(rt::CancelToken(), p));
    racers.push_back(wait_for(std::move(rx)));
    auto r = co_await rt::race(std::move(racers));
    EXPECT_EQ(r.index, 1u);
    EXPECT_EQ(r.value, 8);
    EXPECT_EQ(p.flag->load(), 1) << "the loser was cancelled and has ended";

    // The winner's exception is the race's.
    auto [t2, r2] = rt::oneshot<int>();
    t2.send(-1);
    bool threw = false;
    try {
      auto never = [](rt::CancelToken t) -> asio::awaitable<int> {
        co_await t.cancelled();
        co_return 0;
      }(rt::CancelToken());
      auto raced = rt::race(wait_for(std::move(r2)), std::move(never));
      co_await std::move(raced);
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(threw);

    auto v = co_await rt::race(rt::sleep(60s), rt::sleep(0s));
    EXPECT_EQ(v.index, 1u);
  }());
  EXPECT_THROW(rt::block_on(rt::race(std::vector<asio::awaitable<int>>{})), qv::InternalFault);
}

// Every wait of the toolkit, cut off by a deadline: it must end with
// qv::Error::cancelled() inside and leave its primitive usable.
struct WaitCase {
  const char* name;
  // Builds a wait that never ends by itself, and a check that runs after it
  // was cancelled.
  std::function<std::pair<asio::awaitable<void>, std::function<asio::awaitable<void>()>>()> make;
};

asio::awaitable<void> expect_cancelled(asio::awaitable<void> wait, std::shared_ptr<bool> saw) {
  try {
    co_await std::move(wait);
  } catch (...) {
    *saw = is_cancelled_error(std::current_exception());
    throw;
  }
}

TEST(Cancellation, EveryWaitHonoursIt) {
  using Check = std::function<asio::awaitable<void>()>;
  std::vector<WaitCase> cases = {
      {"semaphore acquire",
       [] {
         rt::Semaphore sem(1);
         auto held = std::make_shared<rt::Permit>(std::move(*sem.try_acquire()));
         auto wait = [](rt::Semaphore s) -> asio::awaitable<void> { co_await s.acquire(); }(sem);
         Check check = [sem, held]() -> asio::awaitable<void> {
           held->release();
           EXPECT_EQ(sem.available(), 1u) << "the cancelled waiter took no permit";
           EXPECT_TRUE(sem.try_acquire().has_value());
           co_return;
         };
         return std::pair{std::move(wait), check};
       }},
      {"mutex lock",
       [] {
         rt::Mutex mu;
         auto g = std::make_shared<rt::MutexGuard>(std::move(*mu.try_lock()));
         auto wait = [](rt::Mutex m) -> asio::awaitable<void> { co_await m.lock(); }(mu);
         Check check = [mu, g]() -> asio::awaitable<void> {
           g->unlock();
           EXPECT_TRUE(mu.try_lock().has_value());
           co_return;
         };
         return std::pair{std::move(wait), check};
       }},
      {"cancel token wait",
       [] {
         rt::CancelToken t;
         auto wait = t.cancelled();
         Check check = [t]() -> asio::awaitable<void> {
           t.cancel();
           co_await t.cancelled();
         };
         return std::pair{std::move(wait), check};
       }},
      {"oneshot recv",
       [] {
         auto [tx, rx] = rt::oneshot<int>();
         auto r = std::make_shared<rt::OneshotReceiver<int>>(std::move(rx));
         auto t = std::make_shared<rt::OneshotSender<int>>(std::move(tx));
         auto wait = [](std::shared_ptr<rt::OneshotReceiver<int>> r) -> asio::awaitable<void> {
           co_await r->recv();
         }(r);
         Check check = [r, t]() -> asio::awaitable<void> {
           EXPECT_TRUE(t->send(5));
           EXPECT_EQ(co_await r->recv(), std::optional<int>(5));
         };
         return std::pair{std::move(wait), check};
       }},
      {"channel recv",
       [] {
         auto [tx, rx] = rt::channel<int>(1);
         auto r = std::make_shared<rt::Receiver<int>>(std::move(rx));
         auto wait = [](std::shared_ptr<rt::Receiver<int>> r) -> asio::awaitable<void> { co_await r->recv(); }(r);
         Check check = [r, tx = tx]() -> asio::awaitable<void> {
           EXPECT_TRUE(co_await tx.send(6));
           EXPECT_EQ(co_await r->recv(), std::optional<int>(6));
         };
         return std::pair{std::move(wait), check};
       }},
      {"channel send",
       [] {
         auto [tx, rx] = rt::channel<int>(1);
         int first = 1;
         EXPECT_EQ(tx.try_send(std::move(first)), rt::SendStatus::Sent);
         auto r = std::make_shared<rt::Receiver<int>>(std::move(rx));
         auto wait = [](rt::Sender<int> s) -> asio::awaitable<void> { co_await s.send(2); }(tx);
         Check check = [r]() -> asio::awaitable<void> {
           EXPECT_EQ(r->try_recv(), std::optional<int>(1));
           EXPECT_EQ(r->try_recv(), std::nullopt) << "the cancelled send queued nothing";
           co_return;
         };
         return std::pair{std::move(wait), check};
       }},
      {"broadcast recv",
       [] {
         rt::BroadcastSender<int> tx(4);
         auto r = std::make_shared<rt::BroadcastReceiver<int>>(tx.subscribe());
         auto wait = [](std::shared_ptr<rt::BroadcastReceiver<int>> r) -> asio::awaitable<void> {
           co_await r->recv();
         }(r);
         Check check = [r, tx]() -> asio::awaitable<void> {
           tx.send(3);
           auto got = co_await r->recv();
           EXPECT_EQ(got.item, std::optional<int>(3));
         };
         return std::pair{std::move(wait), check};
       }},
      {"task set join",
       [] {
         auto set = std::make_shared<rt::TaskSet<void>>();
         set->spawn(rt::CancelToken().cancelled());
         auto wait = [](std::shared_ptr<rt::TaskSet<void>> s) -> asio::awaitable<void> {
           co_await s->join_next();
         }(set);
         Check check = [set]() -> asio::awaitable<void> {
           EXPECT_EQ(set->size(), 1u);
           set->abort_all();
           auto j = co_await set->join_next();
           EXPECT_TRUE(j && j->failure() && j->failure()->is_cancelled());
         };
         return std::pair{std::move(wait), check};
       }},
      {"sleep",
       [] {
         Check check = []() -> asio::awaitable<void> { co_return; };
         return std::pair{rt::sleep(60s), check};
       }},
      {"blocking job",
       [] {
         auto gate = std::make_shared<std::promise<void>>();
         auto wait = rt::blocking([g = gate->get_future().share()] { g.wait(); });
         Check check = [gate]() -> asio::awaitable<void> {
           gate->set_value();
           co_return;
         };
         return std::pair{std::move(wait), check};
       }},
      {"inner deadline",
       [] {
         Check check = []() -> asio::awaitable<void> { co_return; };
         return std::pair{rt::with_deadline(60s, rt::sleep(60s)), check};
       }},
      {"race",
       [] {
         Check check = []() -> asio::awaitable<void> { co_return; };
         return std::pair{[]() -> asio::awaitable<void> { co_await rt::race(rt::sleep(60s), rt::sleep(60s)); }(), check};
       }},
  };
  for (auto& c : cases) {
    auto [wait, check] = c.make();
    auto saw = std::make_shared<bool>(false);
    try {
      rt::block_on(rt::with_deadline(2ms, expect_cancelled(std::move(wait), saw)));
      ADD_FAILURE() << c.name << ": finished";
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.kind(), qv::ErrorKind::Timeout) << c.name;
    }
    EXPECT_TRUE(*saw) << c.name << ": the wait did not end with qv::Error::cancelled()";
    rt::block_on(check());
  }
}

}  // namespace
}  // namespace rt_test
