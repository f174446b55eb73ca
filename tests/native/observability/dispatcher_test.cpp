#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "observability/callback.hpp"
#include "observability/cost_tracker.hpp"
#include "rt/rt.hpp"
#include "trace/trace.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = qv::rt;
namespace obs = qv::observability;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

template <class P>
asio::awaitable<bool> yield_until(P pred, int rounds = 200000) {
  for (int i = 0; i < rounds; ++i) {
    if (pred()) co_return true;
    co_await yield();
  }
  co_return pred();
}

// Records the size of every batch; optionally fails on some.
class Recorder final : public obs::CallbackSubscriber {
 public:
  explicit Recorder(bool fail_first = false) : fail_first_(fail_first) {}
  asio::awaitable<void> on_events(std::span<const obs::CallbackEvent> batch) override {
    {
      std::lock_guard lk(mu);
      sizes.push_back(batch.size());
      for (const auto& e : batch) models.push_back(e.model);
    }
    if (fail_first_ && sizes.size() == 1) throw std::runtime_error("subscriber broke");
    co_return;
  }
  std::size_t batches() {
    std::lock_guard lk(mu);
    return sizes.size();
  }
  std::mutex mu;
  std::vector<std::size_t> sizes;
  std::vector<std::string> models;

 private:
  bool fail_first_;
};

obs::CallbackEvent end_of(std::string model, std::uint32_t prompt, std::uint32_t completion) {
  qv::core::TokenUsage u;
  u.prompt = prompt;
  u.completion = completion;
  obs::CallbackEvent e;
  e.phase = obs::CallbackPhase::End;
  e.model = std::move(model);
  e.usage = u;
  return e;
}

// A tick source driven by the test: each value sent is one tick.
obs::TickSource manual_ticks(std::shared_ptr<rt::UnboundedReceiver<int>> ticks) {
  return [ticks]() -> asio::awaitable<void> { co_await ticks->recv(); };
}

TEST(Dispatcher, FullBatchesGoAtOnceAndTheRestAtTheNextTick) {
  rt::block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<obs::CallbackEvent>();
    auto [tick_tx, tick_rx] = rt::unbounded_channel<int>();
    auto ticks = std::make_shared<rt::UnboundedReceiver<int>>(std::move(tick_rx));
    obs::CallbackDispatcher d;
    auto rec = std::make_shared<Recorder>();
    d.subscribe(rec);
    for (int i = 0; i < 1000; ++i) tx.send(end_of("m" + std::to_string(i), 1, 1));
    rt::TaskSet<void> task;
    task.spawn(obs::run_callback_dispatcher(std::move(rx), d.subscribers, 256, manual_ticks(ticks)));
    EXPECT_TRUE(co_await yield_until([&] { return rec->batches() == 3; }));
    for (int i = 0; i < 200; ++i) co_await yield();
    EXPECT_EQ(rec->sizes, (std::vector<std::size_t>{256, 256, 256})) << "the rest waits for a tick";
    tick_tx.send(1);
    EXPECT_TRUE(co_await yield_until([&] { return rec->batches() == 4; }));
    EXPECT_EQ(rec->sizes.back(), 232u);
    // The last sender gone: what is buffered goes at once and the task ends.
    for (int i = 0; i < 5; ++i) tx.send(end_of("tail", 1, 1));
    { auto gone = std::move(tx); }
    auto j = co_await task.join_next();
    EXPECT_TRUE(j && j->ok());
    EXPECT_EQ(rec->sizes.back(), 5u);
    EXPECT_EQ(rec->models.size(), 1005u);
    EXPECT_EQ(rec->models[0], "m0");
    EXPECT_EQ(rec->models[999], "m999") << "events leave in channel order";
  }());
}

TEST(Dispatcher, AFailingSubscriberLosesOneBatchAndWarns) {
  auto capture = std::make_shared<qv::trace::CaptureSubscriber>();
  qv::trace::ScopedSubscriber scoped(capture);
  rt::block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<obs::CallbackEvent>();
    auto [tick_tx, tick_rx] = rt::unbounded_channel<int>();
    auto ticks = std::make_shared<rt::UnboundedReceiver<int>>(std::move(tick_rx));
    obs::CallbackDispatcher d;
    auto failing = std::make_shared<Recorder>(true);
    auto healthy = std::make_shared<Recorder>();
    d.subscribe(failing);
    d.subscribe(healthy);
    rt::TaskSet<void> task;
    task.spawn(obs::run_callback_dispatcher(std::move(rx), d.subscribers, 2, manual_ticks(ticks)));
    tx.send(end_of("a", 1, 1));
    tx.send(end_of("b", 1, 1));
    EXPECT_TRUE(co_await yield_until([&] { return healthy->batches() == 1; }));
    tx.send(end_of("c", 1, 1));
    { auto gone = std::move(tx); }
    co_await task.join_next();
    EXPECT_EQ(failing->sizes, (std::vector<std::size_t>{2, 1})) << "the failing one still gets later batches";
    EXPECT_EQ(healthy->sizes, (std::vector<std::size_t>{2, 1}));
  }());
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qv::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "quorvane_observability::callback");
  EXPECT_EQ(events[0].message, "callback panicked \xe2\x80\x94 dropping events for that subscriber");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "e");
  EXPECT_EQ(qv::trace::field_text(events[0].fields[0].value), "Any { .. }");
}

TEST(Dispatcher, PeriodicTicksDeliverUnderLightLoad) {
  obs::CallbackDispatcher d;
  auto rec = std::make_shared<Recorder>();
  d.subscribe(rec);
  auto tx = obs::instrument_chat_model(d);
  tx.send(end_of("a", 1, 1));
  for (int i = 0; i < 500 && rec->batches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rec->sizes, (std::vector<std::size_t>{1}));
}

TEST(CostTracker, TotalsAreThePerEventSumsBitForBit) {
  obs::CostTracker t(obs::default_price_table());
  std::vector<obs::CallbackEvent> batch;
  obs::CallbackEvent start;
  start.model = "gpt-4o-mini";
  batch.push_back(start);
  batch.push_back(end_of("gpt-4o-mini", 1000, 500));
  batch.push_back(end_of("gpt-4o-2024-11-20", 333, 777));
  batch.push_back(end_of("unknown", 5, 6));
  obs::CallbackEvent failure;
  failure.phase = obs::CallbackPhase::Failure;
  failure.model = "gpt-4o";
  failure.error = "provider error: x";
  batch.push_back(failure);
  t.accumulate(batch);
  const auto s = t.snapshot();
  const double a = 1000.0 / 1e6 * 0.15 + 500.0 / 1e6 * 0.6;
  const double b = 333.0 / 1e6 * 2.5 + 777.0 / 1e6 * 10.0;
  double total = 0.0;
  total += a;
  total += b;
  total += 0.0;
  EXPECT_EQ(s.calls, 3u);
  EXPECT_EQ(s.prompt_tokens, 1338u);
  EXPECT_EQ(s.completion_tokens, 1283u);
  EXPECT_EQ(s.usd, total);
  EXPECT_EQ(s.per_model.at("gpt-4o-2024-11-20").usd, b);
  EXPECT_EQ(s.per_model.at("unknown").calls, 1u);
  EXPECT_EQ(s.per_model.count("gpt-4o"), 0u);
  t.reset();
  EXPECT_EQ(t.snapshot().calls, 0u);
  t.accumulate(std::vector<obs::CallbackEvent>{end_of("gpt-4o-mini", 1000, 500)});
  EXPECT_EQ(t.usd(), a) << "prices survive a reset";
}

}  // namespace
