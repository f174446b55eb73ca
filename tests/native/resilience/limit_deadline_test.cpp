#include <limits>

#include "fakes.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/timeout.hpp"

namespace res_test {
namespace {

using qv::resilience::TokenBucket;

double ms(rt::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void take(const TokenBucket& b) { run(b.take()); }

TEST(RateLimit, SixtyPerMinuteWithBurstOne) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket bucket(60, 1, clock);
  take(bucket);  // passes at once
  clock->advance(100ms);
  take(bucket);  // waits until 1.0 s
  take(bucket);  // behind it: until 2.0 s
  auto slept = clock->sleeps();
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_NEAR(ms(slept[0]), 900, 0.01);
  EXPECT_NEAR(ms(slept[1]), 1000, 0.01);
}

TEST(RateLimit, ZeroRateNeverWaitsAndBurstsPassAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket unlimited(0, 1, clock);
  for (int i = 0; i < 10; ++i) take(unlimited);
  EXPECT_TRUE(clock->sleeps().empty());

  TokenBucket bursty(3000, 100, clock);
  for (int i = 0; i < 100; ++i) take(bursty);
  EXPECT_TRUE(clock->sleeps().empty());
  take(bursty);
  ASSERT_EQ(clock->sleeps().size(), 1u);
  EXPECT_NEAR(ms(clock->sleeps()[0]), 20, 0.01);  // 50 per second
}

TEST(RateLimit, IdleTimeFillsOnlyUpToCapacity) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket bucket(60, 2, clock);
  take(bucket);
  take(bucket);
  clock->advance(std::chrono::hours(1));
  take(bucket);
  take(bucket);
  EXPECT_TRUE(clock->sleeps().empty());
  take(bucket);
  ASSERT_EQ(clock->sleeps().size(), 1u);
  EXPECT_NEAR(ms(clock->sleeps()[0]), 1000, 0.01);
}

TEST(RateLimit, ADroppedSleeperTakesNoToken) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket bucket(60, 1, clock);
  take(bucket);  // t = 0: tokens 1 -> 0
  clock->advance(100ms);
  clock->hang_next();
  // Dropped while sleeping: its refill (0.1 tokens at 0.1 s) stays.
  EXPECT_EQ(error_of([&] { run(rt::with_deadline(20ms, bucket.take())); }), "request timed out");
  clock->advance(400ms);
  take(bucket);  // refills 0.1 + 0.4 and waits for the missing half
  auto slept = clock->sleeps();
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_NEAR(ms(slept[1]), 500, 0.01);
}

TEST(RateLimit, EveryCallTakesAToken) {
  auto clock = std::make_shared<FakeClock>();
  auto inner = std::make_shared<ScriptedChat>(std::vector<Step>{{Error::provider("boom")}, {reply("ok")}});
  qv::resilience::RateLimitedChatModel model(inner, TokenBucket(60, 2, clock));
  EXPECT_EQ(error_of([&] { invoke(model); }), "provider error: boom");
  drain(model);  // a stream takes one token for the opening
  EXPECT_TRUE(clock->sleeps().empty());
  invoke(model);  // the failed call's token is gone too
  EXPECT_EQ(clock->sleeps().size(), 1u);
}

TEST(Deadline, ResultsBeforeTheDeadlineWin) {
  using qv::resilience::TimeoutChatModel;
  using qv::resilience::timeout_from_ms;
  // An answer that is ready on its first run beats even a zero deadline.
  EXPECT_EQ(invoke(TimeoutChatModel(answering("cached"), timeout_from_ms(0))).text(), "cached");
  EXPECT_EQ(invoke(TimeoutChatModel(answering("slowish", "m", 5ms), timeout_from_ms(5000))).text(), "slowish");
  // An inner error is never turned into a time-out.
  EXPECT_EQ(error_of([&] { invoke(TimeoutChatModel(failing(Error::provider("nope")), timeout_from_ms(0))); }),
            "provider error: nope");
  // A huge time-out saturates instead of overflowing the clock.
  const auto never = timeout_from_ms(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(never, qv::resilience::kNeverReached);
  EXPECT_EQ(invoke(TimeoutChatModel(answering("ok", "m", 2ms), never)).text(), "ok");
}

TEST(Deadline, StalledCallsTimeOutAndStreamsAreNotTimed) {
  using qv::resilience::TimeoutChatModel;
  auto stalled = answering("late", "m", std::chrono::hours(1));
  TimeoutChatModel model(stalled, qv::resilience::timeout_from_ms(20));
  EXPECT_EQ(error_of([&] { invoke(model); }), "request timed out");
  EXPECT_EQ(stalled->cancelled_.load(), 1);  // the inner call was abandoned
  EXPECT_FALSE(drain(model).empty());
}

}  // namespace
}  // namespace res_test
