// The generator stream: lazy start, one step per poll, the failure as the
// last item, abandoned polls, and dropping the stream.
#include "helpers.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "rt/stream.hpp"

namespace rt_test {
namespace {

struct Probe {
  std::atomic<int> steps{0};     // body steps run so far
  std::atomic<bool> alive{false};
  std::atomic<bool> unwound{false};
};

struct Alive {
  Probe* p;
  explicit Alive(Probe* probe) : p(probe) { p->alive = true; }
  ~Alive() {
    p->alive = false;
    p->unwound = true;
  }
};

// Yields 0..n-1, counting a step before each item; fails after the last one
// when `fail` is set.
asio::awaitable<void> counting(std::shared_ptr<Probe> probe, int n, bool fail, rt::Yield<int> yield) {
  Alive alive(probe.get());
  for (int i = 0; i < n; ++i) {
    ++probe->steps;
    co_await yield(i);
  }
  if (fail) throw qv::Error::other("body failed");
}

rt::StreamPtr<int> counter(std::shared_ptr<Probe> probe, int n, bool fail = false) {
  return rt::generate<int>([probe, n, fail](rt::Yield<int> y) { return counting(probe, n, fail, y); });
}

TEST(Generator, RunsOnlyWhilePolled) {
  auto probe = std::make_shared<Probe>();
  auto stream = counter(probe, 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(probe->steps, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rt::block_on(stream->next()), std::optional<int>(i));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(probe->steps, i + 1) << "the body ran ahead of the consumer";
  }
  EXPECT_FALSE(stream->finished());
  EXPECT_EQ(rt::block_on(stream->next()), std::nullopt);
  EXPECT_TRUE(stream->finished());
  EXPECT_EQ(rt::block_on(stream->next()), std::nullopt);
}

TEST(Generator, FailureIsTheLastItem) {
  auto probe = std::make_shared<Probe>();
  auto stream = counter(probe, 1, true);
  EXPECT_EQ(rt::block_on(stream->next()), std::optional<int>(0));
  EXPECT_EQ(thrown_text([&] { rt::block_on(stream->next()); }), "other: body failed");
  EXPECT_TRUE(stream->finished());
  EXPECT_EQ(rt::block_on(stream->next()), std::nullopt);
}

TEST(Generator, DroppingAbortsTheBody) {
  auto probe = std::make_shared<Probe>();
  auto stream = counter(probe, 100);
  EXPECT_EQ(rt::block_on(stream->next()), std::optional<int>(0));
  EXPECT_TRUE(probe->alive);
  stream.reset();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!probe->unwound && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(probe->unwound);
  EXPECT_EQ(probe->steps, 1);
}

asio::awaitable<void> after_gate(std::shared_ptr<rt::Semaphore> gate, rt::Yield<int> yield) {
  auto permit = co_await gate->acquire();
  co_await yield(7);
}

TEST(Generator, AnAbandonedPollKeepsItsItem) {
  auto gate = std::make_shared<rt::Semaphore>(0);
  auto stream = rt::generate<int>([gate](rt::Yield<int> y) { return after_gate(gate, y); });
  // The first poll gives up while the body waits at its gate.
  EXPECT_TRUE(thrown_text([&] { rt::block_on(rt::with_deadline(20ms, stream->next())); }) ==
              std::string(qv::Error::timeout().what()));
  gate->add_permits(1);
  EXPECT_EQ(rt::block_on(stream->next()), std::optional<int>(7));
  EXPECT_EQ(rt::block_on(stream->next()), std::nullopt);
}


// --- where the producer runs ---

// pthread_self is declared const, so inside a coroutine clang may reuse the
// first answer after the body has moved threads; the barrier asks afresh.
[[gnu::noinline]] std::thread::id where_now() {
  asm volatile("" ::: "memory");
  return std::this_thread::get_id();
}

asio::awaitable<void> thread_ids(rt::Yield<std::thread::id> yield) {
  for (;;) co_await yield(where_now());
}

TEST(Generator, TheBodyRunsOnThePollingThread) {
  auto stream = rt::generate<std::thread::id>([](rt::Yield<std::thread::id> y) { return thread_ids(y); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt::block_on(stream->next()), std::optional(std::this_thread::get_id()));
  // Moved to another thread, which ends before the stream does.
  std::thread::id there, seen;
  std::thread([&] {
    there = std::this_thread::get_id();
    seen = *rt::block_on(stream->next());
  }).join();
  EXPECT_EQ(seen, there);
  EXPECT_EQ(rt::block_on(stream->next()), std::optional(std::this_thread::get_id()));
}

// Answers each demand with the thread it ran on.
asio::awaitable<void> answer_where(rt::Receiver<char> demand, rt::Sender<std::thread::id> out) {
  for (;;) {
    std::optional<char> asked = co_await demand.recv();
    if (!asked) co_return;
    if (!co_await out.send(where_now())) co_return;
  }
}

asio::awaitable<std::thread::id> ask(const rt::Sender<char>& demand, rt::Receiver<std::thread::id>& answers) {
  demand.try_send('?');
  std::optional<std::thread::id> where = co_await answers.recv();
  co_return where.value();
}

// Starts the task from inside the seated wait, so that every step of it up
// to its first park runs seated too.
asio::awaitable<std::thread::id> start_and_ask(rt::SeatPtr seat, rt::Receiver<char> demand_rx,
                                               rt::Sender<std::thread::id> answer_tx, const rt::Sender<char>& demand,
                                               rt::Receiver<std::thread::id>& answers) {
  rt::spawn_feeding(seat, answer_where(std::move(demand_rx), std::move(answer_tx)));
  co_return co_await ask(demand, answers);
}

asio::awaitable<void> wait_for_nothing(rt::Receiver<std::thread::id>& answers) { co_await answers.recv(); }

TEST(FedTask, RunsWhereItsConsumerIsSeatedAndOnTheWorkersOtherwise) {
  const auto me = std::this_thread::get_id();
  auto seat = std::make_shared<rt::ConsumerSeat>();
  auto [demand_tx, demand_rx] = rt::channel<char>(1);
  auto [answer_tx, answer_rx] = rt::channel<std::thread::id>(1);
  // Each answer is sent, and the task parks again, inside the handler that
  // the consumer's demand woke: the next demand finds it parked.
  auto first = start_and_ask(seat, std::move(demand_rx), std::move(answer_tx), demand_tx, answer_rx);
  EXPECT_EQ(rt::block_on(rt::seated(seat, std::move(first))), me);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt::block_on(rt::seated(seat, ask(demand_tx, answer_rx))), me);
  // A seated wait that ends by its deadline leaves the seat empty.
  auto op = rt::with_deadline(5ms, rt::seated(seat, wait_for_nothing(answer_rx)));
  EXPECT_EQ(thrown_text([&] { rt::block_on(std::move(op)); }), std::string(qv::Error::timeout().what()));
  {
    std::lock_guard lk(seat->mu);
    EXPECT_FALSE(seat->waiting);
  }
  EXPECT_EQ(rt::block_on(rt::seated(seat, ask(demand_tx, answer_rx))), me);

  // Never seated: the task runs on the workers.
  auto idle_seat = std::make_shared<rt::ConsumerSeat>();
  auto [other_demand_tx, other_demand_rx] = rt::channel<char>(1);
  auto [other_answer_tx, other_answer_rx] = rt::channel<std::thread::id>(1);
  rt::spawn_feeding(idle_seat, answer_where(std::move(other_demand_rx), std::move(other_answer_tx)));
  EXPECT_NE(rt::block_on(ask(other_demand_tx, other_answer_rx)), me);
}

// Sends the thread it runs on until the consumer goes; with a gate, sends
// once and then waits on the gate (work elsewhere) before going on.
asio::awaitable<void> send_where(rt::Sender<std::thread::id> out, std::shared_ptr<rt::Receiver<char>> gate) {
  for (;;) {
    if (!co_await out.send(where_now())) co_return;
    if (gate) {
      std::optional<char> open = co_await gate->recv();
      if (!open) co_return;
    }
  }
}

// Starts the task inside the caller's seat, then waits filling.
asio::awaitable<std::optional<std::thread::id>> start_and_fill(rt::SeatPtr seat, rt::Sender<std::thread::id> tx,
                                                               std::shared_ptr<rt::Receiver<char>> gate,
                                                               rt::Receiver<std::thread::id>& rx) {
  rt::spawn_feeding(seat, send_where(std::move(tx), std::move(gate)));
  co_return co_await rt::seated_recv_filling(seat, rx);
}

TEST(FedTask, AFillingWaitRunsTheTaskHereUntilTheChannelIsFull) {
  const auto me = std::this_thread::get_id();
  auto seat = std::make_shared<rt::ConsumerSeat>();
  auto [tx, rx] = rt::channel<std::thread::id>(8);
  auto fill = start_and_fill(seat, std::move(tx), nullptr, rx);
  EXPECT_EQ(rt::block_on(rt::seated(seat, std::move(fill))), std::optional(me));
  // Full, and the task parked on its next send, all made here.
  EXPECT_EQ(rx.size(), 8u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rt::block_on(rx.recv()), std::optional(me)) << i;
  // Unseated, the room taken lets it go on on a worker.
  EXPECT_NE(rt::block_on(rx.recv()), std::optional(me));
  {
    std::lock_guard lk(seat->mu);
    EXPECT_FALSE(seat->waiting);
  }
}

// Opens the gate from inside the caller's seat, then waits filling.
asio::awaitable<std::optional<std::thread::id>> open_and_fill(rt::SeatPtr seat, const rt::Sender<char>& gate,
                                                              rt::Receiver<std::thread::id>& rx) {
  gate.try_send('g');
  co_return co_await rt::seated_recv_filling(seat, rx);
}

TEST(FedTask, AFillingWaitEndsWhenTheTaskWaitsElsewhere) {
  const auto me = std::this_thread::get_id();
  auto seat = std::make_shared<rt::ConsumerSeat>();
  auto [tx, rx] = rt::channel<std::thread::id>(8);
  auto [gate_tx, gate_rx] = rt::channel<char>(1);
  auto gate = std::make_shared<rt::Receiver<char>>(std::move(gate_rx));
  auto fill = start_and_fill(seat, std::move(tx), gate, rx);
  EXPECT_EQ(rt::block_on(rt::seated(seat, std::move(fill))), std::optional(me));
  EXPECT_EQ(rx.size(), 0u);
  // A seated wait again finds the task parked at its gate and brings it here.
  auto again = open_and_fill(seat, gate_tx, rx);
  EXPECT_EQ(rt::block_on(rt::seated(seat, std::move(again))), std::optional(me));
  EXPECT_EQ(rx.size(), 0u);
  gate_tx = rt::Sender<char>();
  EXPECT_EQ(rt::block_on(rx.recv()), std::nullopt);
}

}  // namespace
}  // namespace rt_test
