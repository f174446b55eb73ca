#include "core/resume_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "rt/runtime.hpp"

namespace {

using namespace qv::core;
using Json = nlohmann::json;

std::optional<Json> wait(ResumeWaiter& w) { return qv::rt::block_on(w.wait()); }

std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Other);
    return e.what();
  }
  return "<no error>";
}

TEST(ResumeRegistry, SecondRegisterFailsAndFirstStillReceives) {
  ResumeRegistry reg;
  ResumeWaiter w = reg.register_("t1");
  EXPECT_EQ(error_of([&] { reg.register_("t1"); }), "other: thread `t1` is already pending a resume");
  reg.resume("t1", Json{{"approve", true}});
  EXPECT_EQ(wait(w), (Json{{"approve", true}}));
}

TEST(ResumeRegistry, ResumeOnceOnly) {
  ResumeRegistry reg;
  EXPECT_EQ(error_of([&] { reg.resume("t2", Json{{"approve", true}}); }), "other: no pending resume for `t2`");
  ResumeWaiter w = reg.register_("t1");
  reg.resume("t1", 1);
  EXPECT_EQ(error_of([&] { reg.resume("t1", 2); }), "other: no pending resume for `t1`");
  EXPECT_EQ(wait(w), Json(1));
}

TEST(ResumeRegistry, CancelClosesTheWaiter) {
  ResumeRegistry reg;
  ResumeWaiter w = reg.register_("t1");
  EXPECT_TRUE(reg.cancel("t1"));
  EXPECT_FALSE(reg.cancel("t1"));
  EXPECT_EQ(wait(w), std::nullopt);
  EXPECT_EQ(reg.pending_count(), 0u);
}

TEST(ResumeRegistry, DroppedWaiterKeepsTheIdPending) {
  ResumeRegistry reg;
  { ResumeWaiter w = reg.register_("t1"); }
  EXPECT_EQ(error_of([&] { reg.register_("t1"); }), "other: thread `t1` is already pending a resume");
  reg.resume("t1", 5);  // value discarded, still a success
  ResumeWaiter again = reg.register_("t1");
  EXPECT_EQ(reg.pending_count(), 1u);
}

TEST(ResumeRegistry, CountsIdsAndCaseSensitivity) {
  ResumeRegistry reg;
  auto a = reg.register_("a");
  auto b = reg.register_("b");
  auto upper = reg.register_("T1");
  auto lower = reg.register_("t1");
  EXPECT_EQ(reg.pending_count(), 4u);
  auto ids = reg.pending_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"T1", "a", "b", "t1"}));
}

TEST(ResumeRegistry, ReleasingTheRegistryClosesPendingWaiters) {
  auto reg = std::make_shared<ResumeRegistry>();
  ResumeWaiter w = reg->register_("t");
  reg.reset();
  EXPECT_EQ(wait(w), std::nullopt);
}

TEST(ResumeRegistry, WaitOnOneThreadResumeFromAnother) {
  auto reg = std::make_shared<ResumeRegistry>();
  constexpr int kThreads = 8;
  std::vector<ResumeWaiter> waiters;
  for (int i = 0; i < kThreads; ++i) waiters.push_back(reg->register_("id" + std::to_string(i)));

  std::vector<std::optional<Json>> got(kThreads);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kThreads; ++i) waiting.emplace_back([&, i] { got[i] = wait(waiters[i]); });
  std::vector<std::thread> resuming;
  for (int i = 0; i < kThreads; ++i)
    resuming.emplace_back([&, i] {
      if (i % 2 == 0) reg->resume("id" + std::to_string(i), i);
      else EXPECT_TRUE(reg->cancel("id" + std::to_string(i)));
    });
  for (auto& t : resuming) t.join();
  for (auto& t : waiting) t.join();
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2 == 0) EXPECT_EQ(got[i], Json(i));
    else EXPECT_EQ(got[i], std::nullopt);
  }
  EXPECT_EQ(reg->pending_count(), 0u);
}

TEST(ResumeRegistry, RacingRegistrationsOfOneIdHaveOneWinner) {
  ResumeRegistry reg;
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> ts;
  std::vector<std::optional<ResumeWaiter>> kept(16);
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      try {
        kept[i].emplace(reg.register_("same"));
        ++won;
      } catch (const qv::Error&) {
        ++lost;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 15);
}

}  // namespace
