// Costs of the chat-model wrappers over fake models that only wait: a stack
// of five wrappers beside the bare call, and a race of a fast and a slow
// model beside the fast model alone. Prints one JSON object.
#include <iostream>

#include "common.hpp"
#include "observability/cost.hpp"
#include "resilience/cost_cap.hpp"
#include "resilience/fallback.hpp"
#include "resilience/race.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "resilience/timeout.hpp"
#include "rt/rt.hpp"

namespace asio = boost::asio;
namespace core = qv::core;
namespace res = qv::resilience;

namespace {

// Answers after a fixed wait on the runtime's timer.
class WaitingChat final : public core::ChatModel {
 public:
  explicit WaitingChat(std::chrono::microseconds wait) : wait_(wait) {}
  std::string_view name() const noexcept override { return "gpt-4o"; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message>, const core::ChatOptions&) const override {
    co_await qv::rt::sleep(wait_);
    core::ChatResponse r;
    r.message = core::Message::assistant("ok");
    r.model = "gpt-4o";
    r.usage = {10, 2, 12, 0, 0};
    co_return r;
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&) const override {
    throw qv::Error::other("no streams here");
  }

 private:
  std::chrono::microseconds wait_;
};

asio::awaitable<void> calls(const core::ChatModel& model, int n) {
  const std::vector<core::Message> conversation = {core::Message::system("be brief"), core::Message::user("hello there")};
  core::ChatOptions options;
  for (int i = 0; i < n; ++i) {
    auto call = model.invoke(conversation, options);
    bench::keep(co_await std::move(call));
  }
}

// Seconds per call, the best of several rounds.
double per_call(const core::ChatModel& model, int n) {
  return bench::best_round([&] { qv::rt::block_on(calls(model, n)); }, 1.0, 3) / n;
}

}  // namespace

int main() {
  auto fake = std::make_shared<WaitingChat>(std::chrono::microseconds(50));
  core::ChatModelPtr stack = std::make_shared<res::CostCappedChatModel>(fake, 1e9, qv::observability::default_price_table());
  stack = std::make_shared<res::FallbackChatModel>(std::vector<core::ChatModelPtr>{stack});
  stack = std::make_shared<res::TimeoutChatModel>(stack, res::timeout_from_ms(30'000));
  stack = std::make_shared<res::RateLimitedChatModel>(stack, res::TokenBucket(0, 1));
  stack = std::make_shared<res::RetryingChatModel>(stack, res::RetrySettings{});
  const double bare = per_call(*fake, 2000);
  const double wrapped = per_call(*stack, 2000);

  auto fast = std::make_shared<WaitingChat>(std::chrono::milliseconds(10));
  auto slow = std::make_shared<WaitingChat>(std::chrono::milliseconds(200));
  res::RaceChatModel race({fast, slow});
  const double alone = per_call(*fast, 20);
  const double raced = per_call(race, 20);

  std::cout << "{\"bare_us\": " << bare * 1e6 << ", \"stack_us\": " << wrapped * 1e6
            << ", \"alone_ms\": " << alone * 1e3 << ", \"race_ms\": " << raced * 1e3 << "}\n";
}
