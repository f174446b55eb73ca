#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "../sanitizer.hpp"
#include "rt/block_pool.hpp"

namespace rt_test {
namespace {

// Runs `wait` under a short deadline; true when the wait itself ended with
// qv::Error::cancelled() and the deadline was reported.
bool cut_off(asio::awaitable<void> wait) {
  auto saw = std::make_shared<bool>(false);
  auto body = [](asio::awaitable<void> w, std::shared_ptr<bool> saw) -> asio::awaitable<void> {
    try {
      co_await std::move(w);
    } catch (...) {
      *saw = is_cancelled_error(std::current_exception());
      throw;
    }
  };
  try {
    auto guarded = body(std::move(wait), saw);
    rt::block_on(rt::with_deadline(2ms, std::move(guarded)));
    return false;
  } catch (const qv::Error& e) {
    return e.kind() == qv::ErrorKind::Timeout && *saw;
  }
}

TEST(Unbounded, SendNeverWaitsAndEachProducerStaysInOrder) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.send(p * 100000 + i));
    });
  }
  { auto gone = std::move(tx); }
  auto got = rt::block_on([](rt::UnboundedReceiver<int> rx) -> asio::awaitable<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> by(4);
    while (auto v = co_await rx.recv()) by[*v / 100000].push_back(*v % 100000);
    EXPECT_TRUE(rx.is_finished());
    co_return by;
  }(std::move(rx)));
  for (auto& t : producers) t.join();
  std::vector<int> expect(kPerProducer);
  for (int i = 0; i < kPerProducer; ++i) expect[i] = i;
  for (int p = 0; p < 4; ++p) EXPECT_EQ(got[p], expect) << "producer " << p;
}

TEST(Unbounded, DrainIntoTakesAtMostWhatIsAsked) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  for (int i = 0; i < 5; ++i) tx.send(std::to_string(i));
  EXPECT_EQ(rx.size(), 5u);
  std::vector<std::string> out;
  EXPECT_EQ(rx.drain_into(out, 3), 3u);
  EXPECT_EQ(rx.drain_into(out, 10), 2u);
  EXPECT_EQ(rx.drain_into(out, 10), 0u);
  EXPECT_EQ(out, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_FALSE(rx.is_finished()) << "a sender is still alive";
}

TEST(Unbounded, ClosedReceiverDrainsAndDroppedOneRefuses) {
  {
    auto [tx, rx] = rt::unbounded_channel<int>();
    EXPECT_TRUE(tx.send(1));
    rx.close();
    EXPECT_FALSE(tx.send(2));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rt::block_on(rx.recv()), std::optional<int>(1));
    EXPECT_EQ(rt::block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = rt::unbounded_channel<std::shared_ptr<int>>();
    auto held = std::make_shared<int>(7);
    tx.send(held);
    { auto gone = std::move(rx); }
    EXPECT_EQ(held.use_count(), 1) << "queued values are dropped with the receiver";
    EXPECT_FALSE(tx.send(held));
  }
}

TEST(Unbounded, WaitingReceiverWakesOnSendAndOnLastSenderGone) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto waiting = std::async(std::launch::async, [&rx = rx] {
    std::vector<int> out;
    while (auto v = rt::block_on(rx.recv())) out.push_back(*v);
    return out;
  });
  std::this_thread::sleep_for(5ms);
  tx.send(1);
  auto second = tx;
  { auto first = std::move(tx); }
  second.send(2);
  { auto last = std::move(second); }
  ASSERT_TRUE(ready_within(waiting));
  EXPECT_EQ(waiting.get(), (std::vector<int>{1, 2}));
}

// Each send waits until the one before was taken, so the receiver parks
// before nearly every item: a wake lost between its last look and its park
// would leave it waiting for good.
TEST(Unbounded, ReceiverParkedBeforeEachSendIsWokenEveryTime) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  constexpr int kRounds = 3000;
  std::atomic<int> taken{0};
  auto receiving = std::async(std::launch::async, [&rx = rx, &taken] {
    int sum = 0;
    while (auto v = rt::block_on(rx.recv())) {
      sum += *v;
      taken.fetch_add(1);
    }
    return sum;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([p, &taken, tx = tx] {
      for (int i = p; i < kRounds; i += 2) {
        while (taken.load() < i) std::this_thread::yield();
        EXPECT_TRUE(tx.send(1));
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(ready_within(receiving));
  EXPECT_EQ(receiving.get(), kRounds);
}

// A value large enough to fill its own cache lines, so that the slots of
// neighbouring senders start lines of their own.
struct Wide {
  std::uint64_t words[14] = {};
};

// Many senders, each waiting for its turn, so the receiver parks before
// nearly every item and several senders can see its mark at once: one of
// them must wake it, and the items cross many segments of the queue.
TEST(Unbounded, ManySendersRacingTheParkedMarkLoseNoWake) {
  auto [tx, rx] = rt::unbounded_channel<Wide>();
  constexpr int kRounds = 4000;
  constexpr int kSenders = 8;
  std::atomic<int> taken{0};
  auto receiving = std::async(std::launch::async, [&rx = rx, &taken] {
    std::uint64_t sum = 0;
    while (auto v = rt::block_on(rx.recv())) {
      sum += v->words[0] + v->words[13];
      taken.fetch_add(1);
    }
    return sum;
  });
  std::vector<std::thread> senders;
  for (int p = 0; p < kSenders; ++p) {
    senders.emplace_back([p, &taken, tx = tx] {
      // Two items a turn: the second may land while the receiver parks.
      for (int i = p * 2; i < kRounds; i += kSenders * 2) {
        while (taken.load() < i) std::this_thread::yield();
        Wide a, b;
        a.words[0] = 1;
        b.words[13] = 2;
        EXPECT_TRUE(tx.send(a));
        EXPECT_TRUE(tx.send(b));
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(ready_within(receiving));
  EXPECT_EQ(receiving.get(), std::uint64_t{kRounds / 2 * 3});
}

TEST(BlockPool, HandsOutDistinctItemsReusesThemAndGivesDrainedBlocksBack) {
  struct Item {
    int value = 0;
    char pad[4000];
  };
  rt::detail::BlockPool<Item> pool;
  std::vector<Item*> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(pool.acquire());
    held.back()->value = i;
  }
  for (int i = 0; i < 300; ++i) EXPECT_EQ(held[i]->value, i) << "items overlap";
  const std::size_t grown = pool.blocks();
  EXPECT_GT(grown, 2u);
  EXPECT_LT(grown, 20u) << "blocks grow with demand";
  for (Item* it : held) pool.release(it);
  EXPECT_EQ(pool.blocks(), 1u) << "a drained pool keeps one block";
  std::set<Item*> again;
  for (int i = 0; i < 50; ++i) again.insert(pool.acquire());
  EXPECT_EQ(again.size(), 50u);
  EXPECT_EQ(pool.blocks(), 1u) << "a kept block serves again";
  for (Item* it : again) pool.release(it);
}

// Senders racing the receiver's close: every value a send reported as sent
// reaches the receiver before its end, and nothing comes after the end.
TEST(Unbounded, SendsRacingTheReceiverCloseAreEachReceivedOrRefused) {
  // Under ThreadSanitizer the run is pinned to one CPU, where spinning
  // producers take their whole time slices.
  for (int round = 0; round < qv_fuzz_rounds(300); ++round) {
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::atomic<bool> go{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&go, &sent, tx = tx] {
        while (!go.load()) std::this_thread::yield();
        // Bounded, so that a receiver slowed by a sanitizer drains a round in time.
        for (int i = 0; i < 2000 && tx.send(1); ++i) sent.fetch_add(1);
      });
    }
    tx = rt::UnboundedSender<int>();
    go.store(true);
    long received = 0;
    while (received < round % 7) received += rx.try_recv() ? 1 : 0;
    rx.close();
    while (rt::block_on(rx.recv())) ++received;
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, sent.load()) << "round " << round;
    EXPECT_FALSE(rx.try_recv()) << "round " << round;
    if (received != sent.load()) break;
  }
}

// Senders racing the receiver's drop: whatever they queued is freed with the
// channel, and a send that began after the drop is refused.
TEST(Unbounded, SendsRacingTheReceiverDropFreeEveryValue) {
  auto held = std::make_shared<int>(1);
  {
    auto [tx, rx] = rt::unbounded_channel<std::shared_ptr<int>>();
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&go, &held, tx = tx] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) tx.send(held);
      });
    }
    go.store(true);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(held));
    for (auto& t : producers) t.join();
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Watch, SendIsRefusedWithoutReceivers) {
  auto [tx, rx] = rt::watch<int>(5);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(6));
  EXPECT_EQ(tx.get(), 5);
  EXPECT_EQ(tx.version(), 0u);
  auto later = tx.subscribe();
  EXPECT_EQ(later.get(), 5) << "the refused value was not stored";
  EXPECT_FALSE(later.has_changed());
  { auto gone = std::move(later); }
  tx.replace(7);
  EXPECT_EQ(tx.get(), 7) << "replace stores without receivers";
  EXPECT_EQ(tx.version(), 1u);
  EXPECT_EQ(tx.subscribe().get(), 7);
}

TEST(Watch, VersionsCollapseAndEqualValuesCount) {
  auto [tx, rx0] = rt::watch<std::string>("a");
  { auto gone = std::move(rx0); }
  auto rx = tx.subscribe();
  auto copy = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_TRUE(tx.send("b"));
  EXPECT_TRUE(tx.send("c"));
  EXPECT_TRUE(tx.send("d"));
  EXPECT_EQ(rx.get(), "d") << "reading marks nothing as seen";
  EXPECT_TRUE(rt::block_on(rx.changed())) << "three writes, one change";
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed()) << "each receiver keeps its own version";
  EXPECT_TRUE(tx.send("d"));
  EXPECT_TRUE(rx.has_changed()) << "storing an equal value is a write";
  EXPECT_EQ(rx.read([](const std::string& s) { return s.size(); }), 1u);
  { auto gone = std::move(copy); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Watch, FreshSubscriberWaitsForTheNextWrite) {
  auto [tx, rx] = rt::watch<int>(0);
  auto fresh = tx.subscribe();
  auto waiting = std::async(std::launch::async, [&fresh = fresh] { return rt::block_on(fresh.changed()); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  tx.send(1);
  ASSERT_TRUE(ready_within(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(fresh.get(), 1);
}

TEST(Watch, SenderGoneWakesWaitersAndReportsAnUnseenWriteOnce) {
  auto [tx, rx] = rt::watch<int>(0);
  auto unseen = tx.subscribe();
  auto waiting = std::async(std::launch::async, [&rx = rx] { return rt::block_on(rx.changed()); });
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(ready_within(waiting));
  EXPECT_TRUE(waiting.get());
  auto blocked = std::async(std::launch::async, [&rx = rx] { return rt::block_on(rx.changed()); });
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(ready_within(blocked));
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(rt::block_on(rx.changed()));
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.get(), 1) << "the last value stays readable";
  EXPECT_TRUE(rt::block_on(unseen.changed()));
  EXPECT_FALSE(rt::block_on(unseen.changed()));
}

TEST(Watch, OneWriteWakesEveryWaiterAndNoWakeUpIsLost) {
  auto [tx, rx0] = rt::watch<int>(0);
  constexpr int kLast = 3000;
  std::vector<std::future<int>> readers;
  for (int r = 0; r < 4; ++r) {
    readers.push_back(std::async(std::launch::async, [rx = tx.subscribe()]() mutable {
      int last = 0;
      // Ends only when the final value is seen (or the channel closes).
      while (last != kLast && rt::block_on(rx.changed())) {
        int v = rx.get();
        EXPECT_GE(v, last) << "values only move forward";
        last = v;
      }
      return last;
    }));
  }
  std::thread writer([tx = tx] {
    for (int i = 1; i <= kLast; ++i) tx.send(i);
  });
  writer.join();
  for (auto& f : readers) {
    ASSERT_TRUE(ready_within(f));
    EXPECT_EQ(f.get(), kLast);
  }
}

TEST(Notifier, TicketsTakenBeforeAWakeAllAreWoken) {
  rt::Notifier n;
  auto early = n.ticket();
  EXPECT_FALSE(n.is_woken(early));
  n.notify_all();
  EXPECT_TRUE(n.is_woken(early));
  rt::block_on(n.wait(early));  // woken before it started waiting
  auto late = n.ticket();
  EXPECT_FALSE(n.is_woken(late)) << "a wake-all leaves nothing behind";
  auto waiting = std::async(std::launch::async, [n, late] { rt::block_on(n.wait(late)); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  n.notify_all();
  ASSERT_TRUE(ready_within(waiting));
}

TEST(Notifier, OneWakeAllReleasesEveryWaiter) {
  rt::Notifier n;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(std::async(std::launch::async, [n] { rt::block_on(n.notified()); }));
  for (int i = 0; i < 5000 && n.waiter_count() < 8; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(n.waiter_count(), 8u);
  n.notify_all();
  for (auto& w : waiters) ASSERT_TRUE(ready_within(w));
  EXPECT_EQ(n.waiter_count(), 0u);
}

TEST(Wakeups, EveryWaitHonoursCancellation) {
  {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto r = std::make_shared<rt::UnboundedReceiver<int>>(std::move(rx));
    EXPECT_TRUE(cut_off([](std::shared_ptr<rt::UnboundedReceiver<int>> r) -> asio::awaitable<void> {
      co_await r->recv();
    }(r)));
    tx.send(4);
    EXPECT_EQ(rt::block_on(r->recv()), std::optional<int>(4)) << "nothing lost";
  }
  {
    auto [tx, rx] = rt::watch<int>(0);
    auto r = std::make_shared<rt::WatchReceiver<int>>(std::move(rx));
    EXPECT_TRUE(cut_off([](std::shared_ptr<rt::WatchReceiver<int>> r) -> asio::awaitable<void> {
      co_await r->changed();
    }(r)));
    tx.send(1);
    EXPECT_TRUE(rt::block_on(r->changed()));
  }
  {
    rt::Notifier n;
    EXPECT_TRUE(cut_off(n.notified()));
    EXPECT_EQ(n.waiter_count(), 0u) << "the cancelled waiter left the list";
    auto t = n.ticket();
    n.notify_all();
    rt::block_on(n.wait(t));
  }
}

}  // namespace
}  // namespace rt_test
