#include <atomic>

#include "support.hpp"
#include "tools-utils/cached.hpp"

namespace qv::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Counts its calls; echoes the arguments with the count; fails on {"fail": true}.
class CountingTool final : public core::Tool {
 public:
  core::ToolSchema schema() const override { return {"counter", "Counts.", Json{{"type", "object"}}}; }
  asio::awaitable<Json> call(Json args) const override {
    const int n = ++calls;
    if (on_call) on_call();
    if (args.is_object() && args.value("fail", false)) throw qv::Error::other("inner failed");
    co_return Json{{"args", args}, {"n", n}};
  }
  mutable std::atomic<int> calls{0};
  std::function<void()> on_call;
};

struct Clock {
  rt::Clock::time_point t{};
  CachedTool::ClockFn fn() {
    return [this] { return t; };
  }
};

TEST(CachedTool, KeysAreCanonicalAndTyped) {
  auto inner = std::make_shared<CountingTool>();
  Clock clock;
  CachedTool cached(inner, 60s, 16, clock.fn());
  EXPECT_EQ(cached.schema(), inner->schema());
  EXPECT_EQ(cached.name(), "counter");
  const Json first = call(cached, Json::parse(R"({"a":1,"b":{"y":2,"x":[1,2]}})"));
  EXPECT_EQ(call(cached, Json::parse(R"({"b":{"x":[1,2],"y":2},"a":1})")), first);
  EXPECT_EQ(inner->calls, 1);
  call(cached, {{"n", 1}});
  call(cached, {{"n", 1.0}});
  EXPECT_EQ(inner->calls, 3);
  EXPECT_EQ(canonical_json(Json::parse(R"({"b":1,"a":[true,null,"\u00e9"],"ab":1.0})")),
            "{\"a\":[true,null,\"\u00e9\"],\"ab\":1.0,\"b\":1}");
  // Another wrapper around the same tool keeps its own entries.
  CachedTool other(inner, 60s, 16, clock.fn());
  call(other, {{"n", 1}});
  EXPECT_EQ(inner->calls, 4);
}

TEST(CachedTool, ExpiresTtlAfterTheStartOfTheStoringCall) {
  auto inner = std::make_shared<CountingTool>();
  Clock clock;
  // The inner call takes 50 s of the clock.
  inner->on_call = [&] { clock.t += 50s; };
  CachedTool cached(inner, 60s, 16, clock.fn());
  call(cached, {{"q", 1}});  // started at 0, stored until 60
  clock.t = rt::Clock::time_point{} + 59s;
  call(cached, {{"q", 1}});
  EXPECT_EQ(inner->calls, 1);
  clock.t = rt::Clock::time_point{} + 60s;  // equality counts as expired
  call(cached, {{"q", 1}});
  EXPECT_EQ(inner->calls, 2);

  CachedTool zero(inner, 0s, 16, clock.fn());
  call(zero, {{"q", 2}});
  call(zero, {{"q", 2}});
  EXPECT_EQ(inner->calls, 4);
  EXPECT_EQ(zero.len(), 1u);

  // A ttl past the clock's range saturates instead of wrapping into the past.
  inner->on_call = nullptr;
  clock.t = rt::Clock::time_point{} + 1000h;
  CachedTool forever(inner, rt::Clock::duration::max(), 16, clock.fn());
  call(forever, {{"q", 3}});
  clock.t += 100000h;
  call(forever, {{"q", 3}});
  EXPECT_EQ(inner->calls, 5);
}

TEST(CachedTool, EvictsFirstInFirstOut) {
  auto inner = std::make_shared<CountingTool>();
  Clock clock;
  CachedTool cached(inner, 60s, 2, clock.fn());
  call(cached, {{"k", "A"}});
  call(cached, {{"k", "B"}});
  call(cached, {{"k", "A"}});  // a hit does not refresh A
  call(cached, {{"k", "C"}});  // evicts A
  EXPECT_EQ(inner->calls, 3);
  EXPECT_EQ(cached.len(), 2u);
  call(cached, {{"k", "B"}});
  EXPECT_EQ(inner->calls, 3);
  call(cached, {{"k", "A"}});
  EXPECT_EQ(inner->calls, 4);

  CachedTool one(inner, 60s, 0, clock.fn());
  call(one, {{"k", 1}});
  call(one, {{"k", 2}});
  EXPECT_EQ(one.len(), 1u);
  call(one, {{"k", 2}});
  EXPECT_EQ(inner->calls, 6);
}

TEST(CachedTool, FailuresAreNotStoredAndHitsAreCopies) {
  auto inner = std::make_shared<CountingTool>();
  Clock clock;
  CachedTool cached(inner, 60s, 4, clock.fn());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call_error(cached, {{"fail", true}}).display(), "other: inner failed");
  EXPECT_EQ(inner->calls, 2);
  EXPECT_EQ(cached.len(), 0u);
  Json got = call(cached, {{"x", 1}});
  got["n"] = 99;
  EXPECT_EQ(call(cached, {{"x", 1}})["n"], 3);
  cached.clear();
  EXPECT_EQ(cached.len(), 0u);
  EXPECT_EQ(call(cached, {{"x", 1}})["n"], 4);
}

}  // namespace
}  // namespace qv::tools
