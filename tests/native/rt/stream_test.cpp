// The generator stream: lazy start, one step per poll, the failure as the
// last item, abandoned polls, and dropping the stream.
#include "helpers.hpp"

#include <atomic>
#include <memory>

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

}  // namespace
}  // namespace rt_test
