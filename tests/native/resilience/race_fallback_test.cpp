#include <thread>

#include "fakes.hpp"
#include "resilience/fallback.hpp"
#include "resilience/race.hpp"

namespace res_test {
namespace {

using qv::resilience::FallbackChatModel;
using qv::resilience::RaceChatModel;

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(Race, FirstSuccessWinsAndTheOthersAreCancelled) {
  auto fast = answering("fast", "a", 10ms);
  auto slow = answering("slow", "b", std::chrono::seconds(30));
  RaceChatModel race({slow, fast});
  auto r = invoke(race);
  EXPECT_EQ(r.model, "a");
  EXPECT_TRUE(eventually([&] { return slow->cancelled_.load() == 1; }));
  EXPECT_EQ(race.name(), "race");
}

TEST(Race, AFailureBeforeASuccessIsForgotten) {
  RaceChatModel race({failing(Error::timeout()), answering("ok", "b", 20ms)});
  EXPECT_EQ(invoke(race).text(), "ok");
}

TEST(Race, AllFailedListsFailuresInArrivalOrder) {
  RaceChatModel race({failing(Error::provider("first listed"), 40ms), failing(Error::timeout())});
  EXPECT_EQ(error_of([&] { invoke(race); }),
            "other: RaceChatModel: all 2 inners failed:\n  - request timed out\n  - provider error: first listed");
}

TEST(Race, AFaultingInnerEndsOnlyItsOwnTask) {
  auto broken = std::make_shared<ScriptedChat>(std::vector<Step>{{reply("x"), {}, true}});
  RaceChatModel race({broken, answering("ok", "b", 20ms)});
  EXPECT_EQ(invoke(race).text(), "ok");
  RaceChatModel all_bad({broken, failing(Error::timeout(), 20ms)});
  const std::string text = error_of([&] { invoke(all_bad); });
  EXPECT_NE(text.find("  - task join: "), std::string::npos) << text;
  EXPECT_NE(text.find("inner broke"), std::string::npos) << text;
}

TEST(Race, OneInnerIsThatInner) {
  RaceChatModel race({failing(Error::timeout())});
  try {
    invoke(race);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), qv::ErrorKind::Timeout);  // its own kind, not the all-failed text
  }
}

TEST(Race, StreamsComeFromTheFirstInnerAlone) {
  auto first = failing(Error::provider("primary down"));
  auto second = answering("fine");
  RaceChatModel race({first, second});
  EXPECT_EQ(error_of([&] { drain(race); }), "provider error: primary down");
  EXPECT_EQ(second->calls(), 0u);
}

TEST(Fallback, TransientErrorsFallThroughWithEvents) {
  auto primary = failing(Error::rate_limited());
  auto backup = answering("from backup", "backup-model");
  FallbackChatModel chain({primary, backup});
  auto log = std::make_shared<EventLog>();
  core::ChatResponse r;
  {
    qv::trace::ScopedSubscriber sub(log);
    r = invoke(chain);
  }
  EXPECT_EQ(r.model, "backup-model");
  auto falling = log->with_message("FallbackChatModel falling through");
  ASSERT_EQ(falling.size(), 1u);
  EXPECT_EQ(falling[0].field("model_idx"), "0");
  auto ok = log->with_message("fallback succeeded");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].field("fallback_idx"), "1");
  EXPECT_EQ(ok[0].field("primary_failed"), "rate limited");
  EXPECT_EQ(chain.name(), "fallback");
}

TEST(Fallback, TerminalErrorsStopUnlessEverythingFallsThrough) {
  auto primary = failing(Error::invalid_input("malformed"));
  auto backup = answering("rescued");
  FallbackChatModel strict({primary, backup});
  EXPECT_EQ(error_of([&] { invoke(strict); }), "invalid input: malformed");
  EXPECT_EQ(backup->calls(), 0u);
  FallbackChatModel lenient({primary, backup});
  lenient.set_fall_through_on_all(true);
  EXPECT_EQ(invoke(lenient).text(), "rescued");
}

TEST(Fallback, TheLastMembersErrorEndsTheWalk) {
  FallbackChatModel chain({failing(Error::timeout()), failing(Error::timeout()), failing(Error::provider("last"))});
  auto log = std::make_shared<EventLog>();
  std::string text;
  {
    qv::trace::ScopedSubscriber sub(log);
    text = error_of([&] { invoke(chain); });
  }
  EXPECT_EQ(text, "provider error: last");
  EXPECT_EQ(log->with_message("FallbackChatModel falling through").size(), 2u);
  auto end = log->with_message("FallbackChatModel exhausted or terminal");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].field("model_idx"), "2");
  EXPECT_EQ(end[0].level, qv::trace::Level::Warn);
}

TEST(Fallback, StreamsUseThePrimaryAlone) {
  auto backup = answering("b");
  FallbackChatModel chain({failing(Error::timeout()), backup});
  EXPECT_EQ(error_of([&] { drain(chain); }), "request timed out");
  EXPECT_EQ(backup->calls(), 0u);
}

}  // namespace
}  // namespace res_test
