#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "observability/instrument.hpp"
#include "rt/rt.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = qv::rt;
namespace core = qv::core;
namespace obs = qv::observability;

core::ChatResponse reply(core::TokenUsage usage) {
  core::ChatResponse r;
  r.message = core::Message::assistant("ok");
  r.model = "fake-model";
  r.usage = usage;
  return r;
}

// Fails the calls whose number (from 1) is listed; streams its deltas, then
// Done (or an error item).
class Fake final : public core::ChatModel {
 public:
  std::string_view name() const noexcept override { return "fake-model"; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message>, const core::ChatOptions&) const override {
    const int n = ++calls;
    for (int f : fail_on)
      if (f == n) throw qv::Error::provider("boom");
    co_return reply(usage);
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&) const override {
    if (fail_open) throw qv::Error::provider("no stream");
    std::vector<core::ChatStreamItem> items;
    for (const auto& d : deltas) items.emplace_back(core::ChatStreamEvent(core::ChatStreamEvent::Delta{d}));
    if (error_item) {
      items.emplace_back(qv::Error::provider("cut"));
    } else {
      items.emplace_back(core::ChatStreamEvent(core::ChatStreamEvent::Done{reply(usage)}));
    }
    co_return std::make_unique<core::VectorChatStream>(std::move(items));
  }
  mutable int calls = 0;
  std::vector<int> fail_on;
  core::TokenUsage usage{10, 20, 30, 0, 0};
  std::vector<std::string> deltas;
  bool fail_open = false;
  bool error_item = false;
};

std::string describe(const obs::CallbackEvent& e) {
  switch (e.phase) {
    case obs::CallbackPhase::Start:
      return "start " + e.model;
    case obs::CallbackPhase::End:
      return "end " + e.model + " " + std::to_string(e.usage->prompt) + "/" + std::to_string(e.usage->completion);
    default:
      return "failure " + e.model + " " + *e.error;
  }
}

std::vector<std::string> drain(rt::UnboundedReceiver<obs::CallbackEvent>& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(describe(*e));
  return out;
}

std::vector<core::Message> hello() { return {core::Message::user("hello there")}; }

// Reads a stream to its end; true when it ended with an error.
asio::awaitable<bool> consume(core::ChatStreamPtr s) {
  try {
    while (co_await s->next()) {
    }
  } catch (const qv::Error&) {
    co_return true;
  }
  co_return false;
}

TEST(Instrumented, InvokeBatchAndNestingSendTheirEventsInOrder) {
  auto fake = std::make_shared<Fake>();
  fake->fail_on = {3};
  auto [tx, rx] = rt::unbounded_channel<obs::CallbackEvent>();
  auto model = std::make_shared<obs::InstrumentedChatModel>(fake, tx);
  EXPECT_EQ(model->name(), "fake-model");
  core::ChatOptions opts;
  EXPECT_EQ(rt::block_on(model->invoke(hello(), opts)).usage, fake->usage);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"start fake-model", "end fake-model 10/20"}));
  std::vector<std::vector<core::Message>> three = {hello(), hello(), hello()};
  EXPECT_THROW(rt::block_on(model->batch(three, opts)), qv::Error);
  EXPECT_EQ(fake->calls, 3) << "the third conversation is never sent";
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"start fake-model", "end fake-model 10/20", "start fake-model",
                                                 "failure fake-model provider error: boom"}));
  auto [tx2, rx2] = rt::unbounded_channel<obs::CallbackEvent>();
  auto outer = std::make_shared<obs::InstrumentedChatModel>(model, tx2);
  rt::block_on(outer->invoke(hello(), opts));
  EXPECT_EQ(drain(rx2), (std::vector<std::string>{"start fake-model", "end fake-model 10/20"}));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"start fake-model", "end fake-model 10/20"}));
  // With the dispatcher gone the call still succeeds.
  { auto gone = std::move(rx); }
  EXPECT_NO_THROW(rt::block_on(model->invoke(hello(), opts)));
}

TEST(Instrumented, StreamsReportTheirEnd) {
  core::ChatOptions opts;
  struct Case {
    const char* name;
    core::TokenUsage usage;
    bool fail_open, error_item, drop_early;
    std::string last;  // the event after Start
  };
  const Case cases[] = {
      {"usage reported", {7, 3, 10, 0, 0}, false, false, false, "end fake-model 7/3"},
      {"failed start", {7, 3, 10, 0, 0}, true, false, false, "failure fake-model provider error: no stream"},
      {"error item", {7, 3, 10, 0, 0}, false, true, false, "failure fake-model provider error: cut"},
      {"dropped before its end", {7, 3, 10, 0, 0}, false, false, true, "failure fake-model cancelled"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<Fake>();
    fake->usage = c.usage;
    fake->fail_open = c.fail_open;
    fake->error_item = c.error_item;
    fake->deltas = {"Hel", "lo"};
    auto [tx, rx] = rt::unbounded_channel<obs::CallbackEvent>();
    auto model = std::make_shared<obs::InstrumentedChatModel>(fake, tx);
    try {
      auto s = rt::block_on(model->stream(hello(), opts));
      if (c.drop_early) {
        rt::block_on(s->next());
      } else {
        rt::block_on(consume(std::move(s)));
      }
    } catch (const qv::Error&) {
      EXPECT_TRUE(c.fail_open) << c.name;
    }
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"start fake-model", c.last})) << c.name;
  }
}

TEST(Instrumented, AStreamWithoutUsageIsPricedFromAnEstimate) {
  auto fake = std::make_shared<Fake>();
  fake->usage = {};
  fake->deltas = {"Hello", " world, how are you today?"};
  auto [tx, rx] = rt::unbounded_channel<obs::CallbackEvent>();
  auto model = std::make_shared<obs::InstrumentedChatModel>(fake, tx);
  core::ChatOptions opts;
  rt::block_on(consume(rt::block_on(model->stream(hello(), opts))));
  rx.try_recv();  // Start
  auto end = rx.try_recv();
  ASSERT_TRUE(end && end->phase == obs::CallbackPhase::End);
  EXPECT_GT(end->usage->prompt, 0u);
  EXPECT_GT(end->usage->completion, 0u);
  EXPECT_EQ(end->usage->total, end->usage->prompt + end->usage->completion);
}

}  // namespace
