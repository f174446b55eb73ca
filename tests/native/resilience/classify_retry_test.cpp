#include <cmath>
#include <limits>

#include "fakes.hpp"
#include "resilience/retry.hpp"
#include "resilience/transient.hpp"

namespace res_test {
namespace {

using qv::ProviderFailure;
using qv::resilience::Backoff;
using qv::resilience::Duration;
using qv::resilience::is_transient_error;
using qv::resilience::RetrySettings;

TEST(Transient, ClassifiesByKindThenByText) {
  struct Case {
    const char* what;
    Error error;
    bool transient;
  };
  const Case cases[] = {
      {"rate limited", Error::rate_limited(10'000), true},
      {"timeout", Error::timeout(), true},
      {"text 502 at the start", Error::provider("502 Bad Gateway: upstream"), true},
      {"connection reset in capitals", Error::provider("recv: CONNECTION RESET by peer"), true},
      {"text 400", Error::provider("400 Bad Request: nope"), false},
      {"text 429", Error::provider("429 Too Many Requests"), false},
      {"500 without a blank after it", Error::provider("upstream said 500"), false},
      {"500 and a blank anywhere", Error::provider("decode: expected 500 bytes"), true},
      {"other kind with send text", Error::other("send: failed"), false},
      {"parse kind with 503 text", Error::parse("got 503 here"), false},
      {"invalid input", Error::invalid_input("503 "), false},
      // The transport's own marks win over the text.
      {"status 400 mentioning 4500 tokens", Error::provider("400 Bad Request: 4500 tokens", ProviderFailure::Status, 400),
       false},
      {"refused URL", Error::provider("send: URL rejected: Malformed input", ProviderFailure::Request), false},
      {"status 503", Error::provider("503 Service Unavailable: x", ProviderFailure::Status, 503), true},
      {"status 501", Error::provider("501 Not Implemented: x", ProviderFailure::Status, 501), false},
      {"connection failure", Error::provider("send: Could not connect", ProviderFailure::Connection), true},
      {"transfer time-out", Error::provider("send: Timeout was reached", ProviderFailure::Timeout), true},
      {"bad JSON mentioning 500 ", Error::provider("decode: 500 is not a key", ProviderFailure::Decode), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_transient_error(c.error), c.transient) << c.what;
}

std::vector<double> schedule_ms(RetrySettings s, double (*uniform)() noexcept = nullptr) {
  Backoff b(s, uniform);
  std::vector<double> out;
  while (auto d = b.next()) {
    out.push_back(std::chrono::duration<double, std::milli>(*d).count());
    if (out.size() > 20) break;
  }
  return out;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.001) << "sleep " << i;
}

TEST(Backoff, Schedules) {
  RetrySettings plain;
  plain.jitter = false;
  expect_near_all(schedule_ms(plain), {200, 400, 800, 1600, 3200});

  RetrySettings none = plain;
  none.max_times = 0;
  EXPECT_TRUE(schedule_ms(none).empty());

  RetrySettings inverted = plain;
  inverted.min_delay = std::chrono::milliseconds(5000);
  inverted.max_delay = std::chrono::milliseconds(1000);
  inverted.max_times = 3;
  expect_near_all(schedule_ms(inverted), {5000, 1000, 1000});

  RetrySettings flat = plain;
  flat.factor = 1.0f;
  flat.max_times = 3;
  expect_near_all(schedule_ms(flat), {200, 200, 200});

  RetrySettings zero = flat;
  zero.factor = 0.0f;
  expect_near_all(schedule_ms(zero), {200, 0, 0});

  for (float f : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    RetrySettings odd = flat;
    odd.factor = f;
    odd.max_delay = std::chrono::milliseconds(700);
    expect_near_all(schedule_ms(odd), {200, 700, 700});
  }

  RetrySettings huge = flat;
  huge.factor = 1e30f;
  huge.max_delay = Duration::max();
  auto big = schedule_ms(huge);
  ASSERT_EQ(big.size(), 3u);
  EXPECT_TRUE(std::isfinite(big[2]));  // saturated, not wrapped
}

TEST(Backoff, JitterStaysWithinTwiceTheBase) {
  RetrySettings s;
  s.max_delay = std::chrono::milliseconds(1000);
  s.max_times = 8;
  const std::vector<double> bases = {200, 400, 800, 1000, 1000, 1000, 1000, 1000};
  for (int round = 0; round < 50; ++round) {
    auto got = schedule_ms(s);
    ASSERT_EQ(got.size(), bases.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_GE(got[i], bases[i] - 0.001);
      EXPECT_LT(got[i], 2 * bases[i]);
    }
  }
  auto top = schedule_ms(s, [] () noexcept { return 0.999999; });
  EXPECT_NEAR(top.back(), 1999.999, 0.01);  // a late sleep may pass max_delay
}

struct RetryRig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  RetrySettings settings;
  RetryRig() { settings.jitter = false; }
  qv::resilience::RetryingChatModel wrap(core::ChatModelPtr inner) { return {std::move(inner), settings, clock}; }
};

TEST(Retry, RetriesTransientFailuresOnTheSchedule) {
  RetryRig rig;
  std::vector<Step> steps;
  for (int i = 1; i <= 6; ++i)
    steps.push_back({Error::provider("503 Service Unavailable: attempt " + std::to_string(i), ProviderFailure::Status, 503)});
  auto inner = std::make_shared<ScriptedChat>(steps);
  auto model = rig.wrap(inner);
  EventLog log;
  std::string text;
  {
    qv::trace::ScopedSubscriber sub(std::shared_ptr<EventLog>(&log, [](EventLog*) {}));
    text = error_of([&] { invoke(model); });
  }
  EXPECT_EQ(text, "provider error: 503 Service Unavailable: attempt 6");
  EXPECT_EQ(inner->calls(), 6u);
  std::vector<double> slept;
  for (auto d : rig.clock->sleeps()) slept.push_back(std::chrono::duration<double, std::milli>(d).count());
  expect_near_all(slept, {200, 400, 800, 1600, 3200});
  EXPECT_EQ(log.with_message("retrying transient error").size(), 6u);
}

TEST(Retry, StopsAtTerminalErrorsAndSuccess) {
  RetryRig rig;
  auto terminal = failing(Error::invalid_input("bad"));
  auto model = rig.wrap(terminal);
  EXPECT_EQ(error_of([&] { invoke(model); }), "invalid input: bad");
  EXPECT_EQ(terminal->calls(), 1u);

  auto flaky = std::make_shared<ScriptedChat>(std::vector<Step>{{Error::rate_limited(10'000)}, {reply("ok")}});
  auto retried = rig.wrap(flaky);
  EXPECT_EQ(invoke(retried).text(), "ok");
  ASSERT_EQ(rig.clock->sleeps().size(), 1u);
  EXPECT_EQ(rig.clock->sleeps()[0], std::chrono::milliseconds(200));  // not the retry-after

  rig.settings.max_times = 0;
  auto once = failing(Error::timeout());
  auto no_retries = rig.wrap(once);
  EXPECT_EQ(error_of([&] { invoke(no_retries); }), "request timed out");
  EXPECT_EQ(once->calls(), 1u);
}

TEST(Retry, StreamsAreOpenedOnce) {
  RetryRig rig;
  auto inner = failing(Error::timeout());
  auto model = rig.wrap(inner);
  EXPECT_EQ(error_of([&] { drain(model); }), "request timed out");
  EXPECT_EQ(inner->calls(), 1u);
}

TEST(Retry, BatchStopsAtTheFirstTerminalConversation) {
  RetryRig rig;
  auto inner = std::make_shared<ScriptedChat>(
      std::vector<Step>{{Error::timeout()}, {reply("one")}, {Error::invalid_input("two")}, {reply("three")}});
  auto model = rig.wrap(inner);
  auto text = error_of([&] {
    run([](const core::ChatModel& m) -> asio::awaitable<std::vector<core::ChatResponse>> {
      core::ChatOptions o;
      std::vector<std::vector<core::Message>> conversations(3, hello());
      co_return co_await m.batch(std::move(conversations), o);
    }(model));
  });
  EXPECT_EQ(text, "invalid input: two");
  EXPECT_EQ(inner->calls(), 3u);  // first retried once, second failed, third never sent
}

}  // namespace
}  // namespace res_test
