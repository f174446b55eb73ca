// The retry wrapper's pause schedule and attempt counting, and the time-out
// wrapper, with a scripted inner tool: what Python cannot time exactly.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "support.hpp"
#include "rt/time.hpp"
#include "tools-utils/tool_resilience.hpp"

namespace qv::tools {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::call_error;
using testing::Json;

// Fails with the queued errors in turn, then answers its arguments; each
// call may also mutate its own copy of the arguments.
class Scripted final : public core::Tool {
 public:
  explicit Scripted(std::deque<qv::Error> errors) : errors_(std::move(errors)) {}
  core::ToolSchema schema() const override { return {"scripted", "d", Json::object()}; }
  asio::awaitable<Json> call(Json arguments) const override {
    calls.fetch_add(1);
    std::unique_lock lock(mu_);
    seen.push_back(arguments);
    if (!errors_.empty()) {
      qv::Error e = errors_.front();
      errors_.pop_front();
      throw e;
    }
    arguments["touched"] = true;
    co_return arguments;
  }
  mutable std::atomic<int> calls{0};
  mutable std::vector<Json> seen;

 private:
  mutable std::mutex mu_;
  mutable std::deque<qv::Error> errors_;
};

std::vector<long> schedule(std::chrono::milliseconds initial, std::chrono::milliseconds max, double mult, int n) {
  RetryTool r(nullptr, 10, initial, max, mult);
  std::vector<long> out;
  std::chrono::nanoseconds d = initial;
  for (int i = 0; i < n; ++i) {
    out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    d = r.next_delay(d);
  }
  return out;
}

TEST(RetryTool, PauseSchedules) {
  EXPECT_EQ(schedule(100ms, 5000ms, 2.0, 9), (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
  EXPECT_EQ(schedule(150ms, 5000ms, 1.5, 5), (std::vector<long>{150, 225, 337, 505, 757}));
  EXPECT_EQ(schedule(8000ms, 5000ms, 2.0, 3), (std::vector<long>{8000, 5000, 5000}));
  EXPECT_EQ(schedule(0ms, 5000ms, 2.0, 3), (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(schedule(70ms, 5000ms, 1.0, 3), (std::vector<long>{70, 70, 70}));
}

TEST(RetryTool, SecondsToMillis) {
  EXPECT_EQ(seconds_to_millis(2.5), 2500ms);
  EXPECT_EQ(seconds_to_millis(0.0004), 0ms);
  EXPECT_EQ(seconds_to_millis(-1), 0ms);
  EXPECT_EQ(seconds_to_millis(std::nan("")), 0ms);
  EXPECT_GT(seconds_to_millis(1e300), 1'000'000'000ms);
}

TEST(RetryTool, TransientThenSuccessAndFreshArguments) {
  auto inner = std::make_shared<Scripted>(std::deque<qv::Error>{qv::Error::provider("p"), qv::Error::rate_limited(60000)});
  RetryTool r(inner, 3, 0ms, 0ms, 2.0);
  EXPECT_EQ(call(r, Json{{"x", 1}}), (Json{{"touched", true}, {"x", 1}}));
  EXPECT_EQ(inner->calls.load(), 3);
  for (const auto& s : inner->seen) EXPECT_EQ(s, (Json{{"x", 1}}));
}

TEST(RetryTool, LastTransientErrorAndNonTransientPassThrough) {
  auto timeouts = std::make_shared<Scripted>(
      std::deque<qv::Error>{qv::Error::provider("first"), qv::Error::provider("second")});
  EXPECT_EQ(call_error(RetryTool(timeouts, 2, 0ms, 0ms, 1.0), Json::object()).display(), "provider error: second");
  auto bad = std::make_shared<Scripted>(std::deque<qv::Error>{qv::Error::invalid_input("no")});
  EXPECT_EQ(call_error(RetryTool(bad, 5, 0ms, 0ms, 1.0), Json::object()).display(), "invalid input: no");
  EXPECT_EQ(bad->calls.load(), 1);
  auto never = std::make_shared<Scripted>(std::deque<qv::Error>{});
  EXPECT_EQ(call_error(RetryTool(never, 0, 0ms, 0ms, 1.0), Json::object()).display(),
            "other: RetryTool: no attempts ran");
  EXPECT_EQ(never->calls.load(), 0);
}

TEST(RetryTool, PausesBetweenAttempts) {
  auto inner = std::make_shared<Scripted>(std::deque<qv::Error>{qv::Error::timeout(), qv::Error::timeout()});
  const auto start = std::chrono::steady_clock::now();
  call(RetryTool(inner, 3, 50ms, 5000ms, 2.0), Json::object());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // 50 + 100
}

class Slow final : public core::Tool {
 public:
  core::ToolSchema schema() const override { return {"slow", "d", Json::object()}; }
  asio::awaitable<Json> call(Json) const override {
    co_await rt::sleep(10s);
    co_return Json("late");
  }
};

TEST(TimeoutTool, DeadlineAndPassThrough) {
  auto slow = std::make_shared<Slow>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_error(TimeoutTool(slow, 50ms), Json::object()).display(), "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto quick = std::make_shared<Scripted>(std::deque<qv::Error>{qv::Error::provider("p")});
  EXPECT_EQ(call_error(TimeoutTool(quick, 0ms), Json::object()).display(), "provider error: p");
  EXPECT_EQ(call(TimeoutTool(quick, 0ms), Json{{"a", 1}}), (Json{{"a", 1}, {"touched", true}}));
  EXPECT_EQ(TimeoutTool(slow, 1s).schema().name, "slow");
}

}  // namespace
}  // namespace qv::tools
