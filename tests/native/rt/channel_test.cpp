#include <map>
#include <vector>

#include "helpers.hpp"

namespace rt_test {
namespace {

TEST(Oneshot, ValueSenderGoneAndReceiverGone) {
  {
    auto [tx, rx] = rt::oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("hi"));
    EXPECT_FALSE(tx.send("again")) << "a sender is spent after one send";
    EXPECT_EQ(rt::block_on(rx.recv()), std::optional<std::string>("hi"));
    EXPECT_EQ(rt::block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto waiting = std::async(std::launch::async, [&rx = rx] { return rt::block_on(rx.recv()); });
    { auto gone = std::move(tx); }
    ASSERT_TRUE(ready_within(waiting));
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Channel, BoundedFifoAndTrySend) {
  auto [tx, rx] = rt::channel<int>(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(std::move(a)), rt::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), rt::SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(c)), rt::SendStatus::Full);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.is_finished());
}

asio::awaitable<void> send_all(rt::Sender<int> tx, int from, int count, std::vector<bool>* results) {
  for (int i = 0; i < count; ++i) results->push_back(co_await tx.send(from + i));
}

TEST(Channel, SendWaitsForRoomAndEndComesAfterTheLastSender) {
  auto got = rt::block_on([]() -> asio::awaitable<std::map<int, std::vector<int>>> {
    auto [tx, rx] = rt::channel<int>(1);
    std::vector<bool> r1, r2, r3;
    {
      rt::TaskSet<void> producers;
      producers.spawn(send_all(tx, 100, 50, &r1));
      producers.spawn(send_all(tx, 200, 50, &r2));
      producers.spawn(send_all(std::move(tx), 300, 50, &r3));
      std::map<int, std::vector<int>> by_producer;
      while (auto v = co_await rx.recv()) by_producer[*v / 100].push_back(*v % 100);
      for (auto& j : co_await producers.join_all()) EXPECT_TRUE(j.ok());
      for (auto* r : {&r1, &r2, &r3}) EXPECT_EQ(std::count(r->begin(), r->end(), true), 50);
      co_return by_producer;
    }
  }());
  ASSERT_EQ(got.size(), 3u);
  std::vector<int> expect(50);
  for (int i = 0; i < 50; ++i) expect[i] = i;
  for (auto& [p, values] : got) EXPECT_EQ(values, expect) << "producer " << p;
}

TEST(Channel, ReceiverGoneOrClosedFailsSends) {
  struct Case {
    const char* name;
    bool drop;  // drop the receiver, else close it
  };
  for (auto c : {Case{"dropped", true}, Case{"closed", false}}) {
    auto r = rt::block_on([](bool drop) -> asio::awaitable<std::vector<int>> {
      auto [tx, rx] = rt::channel<int>(1);
      EXPECT_TRUE(co_await tx.send(1));
      // A sender waiting for room when the receiver goes away.
      rt::TaskSet<bool> set;
      set.spawn([](rt::Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(2); }(tx));
      co_await rt::sleep(1ms);
      std::vector<int> out;
      if (drop) {
        auto gone = std::move(rx);
      } else {
        rx.close();
      }
      auto j = co_await set.join_next();
      EXPECT_FALSE(j->value()) << "waiting send fails";
      EXPECT_FALSE(co_await tx.send(3));
      EXPECT_TRUE(tx.is_closed());
      if (!drop) {
        // A closed receiver still drains what was queued, then ends.
        while (auto v = co_await rx.recv()) out.push_back(*v);
      }
      co_return out;
    }(c.drop));
    EXPECT_EQ(r, c.drop ? std::vector<int>{} : std::vector<int>{1}) << c.name;
  }
}

TEST(Broadcast, RingSizes) {
  struct Case {
    std::uint64_t capacity;
    std::size_t ring;
  };
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{3, 4}, Case{64, 64}, Case{100, 128}}) {
    EXPECT_EQ(rt::BroadcastSender<int>(c.capacity).ring_size(), c.ring) << c.capacity;
  }
  EXPECT_THROW(rt::BroadcastSender<int>(std::uint64_t{1} << 63), qv::InternalFault);
  EXPECT_THROW(rt::BroadcastSender<int>(std::uint64_t{1} << 62), qv::InternalFault);
}

// Reads everything a receiver gets until the end, lag reports as negatives.
asio::awaitable<std::vector<long>> drain(rt::BroadcastReceiver<int> rx) {
  std::vector<long> out;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.is_closed()) co_return out;
    out.push_back(r.is_lagged() ? -static_cast<long>(r.skipped) : *r.item);
  }
}

TEST(Broadcast, SlowSubscriberIsToldHowManyItLost) {
  rt::BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(tx.send(i), 1u);
  { auto done = std::move(tx); }
  EXPECT_EQ(rt::block_on(drain(std::move(slow))), (std::vector<long>{-6, 7, 8, 9, 10}));
}

TEST(Broadcast, SubscribersSeeOnlyLaterItemsAndEveryItemOnce) {
  rt::BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(0), 0u) << "nobody listens: dropped";
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto second = tx;  // a second sender keeps the channel open
  { auto first = std::move(tx); }
  EXPECT_EQ(second.send(2), 2u);
  auto fa = std::async(std::launch::async, [&a = a] { return rt::block_on(drain(std::move(a))); });
  auto fb = std::async(std::launch::async, [&b = b] { return rt::block_on(drain(std::move(b))); });
  for (int i = 3; i <= 5; ++i) second.send(i);
  { auto last = std::move(second); }
  ASSERT_TRUE(ready_within(fa));
  ASSERT_TRUE(ready_within(fb));
  auto ga = fa.get(), gb = fb.get();
  // Without lag reports, each saw its items in order.
  auto strip = [](std::vector<long> v) {
    std::erase_if(v, [](long x) { return x < 0; });
    return v;
  };
  EXPECT_EQ(ga, (std::vector<long>{1, 2, 3, 4, 5}));
  EXPECT_EQ(strip(gb), (std::vector<long>{2, 3, 4, 5}));
}

// A reader that keeps its own copies by position (next_held/skip) sees
// exactly what try_recv would: the same positions, lag and end.
TEST(Broadcast, HeldPositionsAgreeWithReads) {
  struct Case {
    const char* name;
    int sends;
    int skip_first;  // taken through next_held/skip before reading the rest
  };
  for (auto c : {Case{"none sent", 0, 0}, Case{"all held, read", 3, 0}, Case{"all held, skipped", 3, 3},
                 Case{"overrun", 7, 0}, Case{"overrun after skips", 7, 2}}) {
    rt::BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    auto probe = tx.subscribe();  // read only through try_recv
    EXPECT_EQ(rx.next_held(), std::nullopt) << c.name;
    int skipped = 0;
    for (int i = 0; i < c.sends; ++i) {
      tx.send(i);
      if (skipped < c.skip_first) {
        ASSERT_EQ(rx.next_held(), std::optional<std::uint64_t>(skipped)) << c.name;
        rx.skip();
        auto r = probe.try_recv();
        ASSERT_TRUE(r && r->is_item()) << c.name;
        EXPECT_EQ(r->pos, static_cast<std::uint64_t>(skipped)) << c.name;
        EXPECT_EQ(*r->item, skipped) << c.name;
        ++skipped;
      }
    }
    { auto done = std::move(tx); }
    // The rest, both ways: a lag beyond the ring, then items by position.
    for (;;) {
      const std::optional<std::uint64_t> held = rx.next_held();
      auto mine = rx.try_recv();
      auto theirs = probe.try_recv();
      ASSERT_TRUE(mine && theirs) << c.name;
      EXPECT_EQ(mine->kind, theirs->kind) << c.name;
      if (mine->is_closed()) {
        EXPECT_EQ(held, std::nullopt) << c.name;
        break;
      }
      if (mine->is_lagged()) {
        EXPECT_EQ(held, std::nullopt) << c.name << ": an overrun item is not held";
        EXPECT_EQ(mine->skipped, theirs->skipped) << c.name;
        continue;
      }
      EXPECT_EQ(held, std::optional<std::uint64_t>(mine->pos)) << c.name;
      EXPECT_EQ(mine->pos, theirs->pos) << c.name;
      EXPECT_EQ(*mine->item, static_cast<int>(mine->pos)) << c.name;
    }
  }
}

TEST(Broadcast, LastSenderGoneEndsWaitingReceivers) {
  rt::BroadcastSender<int> tx(2);
  auto rx = tx.subscribe();
  auto waiting = std::async(std::launch::async, [&rx = rx] { return rt::block_on(rx.recv()).kind; });
  { auto last = std::move(tx); }
  ASSERT_TRUE(ready_within(waiting));
  EXPECT_EQ(waiting.get(), rt::BroadcastRecv<int>::Kind::Closed);
}

}  // namespace
}  // namespace rt_test
