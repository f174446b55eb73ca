#include "fakes.hpp"
#include "resilience/fallback.hpp"
#include "resilience/race.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"
#include "resilience/timeout.hpp"

namespace res_test {
namespace {

// Answers every text with a vector of its length, or fails; counts calls.
class FakeEmbeddings final : public core::Embeddings {
 public:
  FakeEmbeddings(std::string name, std::size_t dims, std::vector<std::optional<Error>> failures = {},
                 rt::Clock::duration delay = {})
      : name_(std::move(name)), dims_(dims), failures_(std::move(failures)), delay_(delay) {}
  std::string_view name() const noexcept override { return name_; }
  std::size_t dimensions() const noexcept override { return dims_; }
  asio::awaitable<core::Vector> embed_query(std::string text) const override {
    co_await step();
    co_return core::Vector(dims_, static_cast<float>(text.size()));
  }
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override {
    co_await step();
    std::vector<core::Vector> out;
    for (const auto& t : texts) out.emplace_back(dims_, static_cast<float>(t.size()));
    co_return out;
  }
  int calls() const { return calls_.load(); }

 private:
  asio::awaitable<void> step() const {
    const int n = calls_++;
    if (delay_ > rt::Clock::duration::zero()) co_await rt::sleep(delay_);
    if (n < static_cast<int>(failures_.size()) && failures_[n]) throw *failures_[n];
  }
  std::string name_;
  std::size_t dims_;
  std::vector<std::optional<Error>> failures_;
  rt::Clock::duration delay_;
  mutable std::atomic<int> calls_{0};
};

template <class T>
T await(asio::awaitable<T> op) {
  return run(std::move(op));
}

TEST(EmbeddingsWrappers, RaceAndFallbackNamesWidthsAndFaults) {
  auto a = std::make_shared<FakeEmbeddings>("a", 3);
  auto b = std::make_shared<FakeEmbeddings>("b", 3);
  qv::resilience::RaceEmbeddings race({a, b});
  EXPECT_EQ(race.name(), "race(a, b)");
  EXPECT_EQ(race.dimensions(), 3u);
  EXPECT_EQ(qv::resilience::FallbackEmbeddings({a, b}).name(), "fallback(a, b)");
  auto wide = std::make_shared<FakeEmbeddings>("w", 1536);
  auto narrow = std::make_shared<FakeEmbeddings>("n", 768);
  try {
    qv::resilience::FallbackEmbeddings({wide, narrow});
    FAIL();
  } catch (const qv::InternalFault& f) {
    EXPECT_NE(std::string(f.what()).find("inner #1 has dim 768 but inner #0 has dim 1536"), std::string::npos);
  }
  EXPECT_THROW(qv::resilience::RaceEmbeddings({wide, narrow}), qv::InternalFault);
  EXPECT_THROW(qv::resilience::RaceEmbeddings({}), qv::InternalFault);
}

TEST(EmbeddingsWrappers, RaceTakesTheFirstAndListsAllFailures) {
  auto slow = std::make_shared<FakeEmbeddings>("slow", 2, std::vector<std::optional<Error>>{}, std::chrono::seconds(30));
  auto fast = std::make_shared<FakeEmbeddings>("fast", 2, std::vector<std::optional<Error>>{}, 5ms);
  qv::resilience::RaceEmbeddings race({slow, fast});
  EXPECT_EQ(await(race.embed_query("abc")), core::Vector(2, 3.0f));
  auto bad1 = std::make_shared<FakeEmbeddings>("x", 2, std::vector<std::optional<Error>>{Error::timeout()});
  auto bad2 = std::make_shared<FakeEmbeddings>("y", 2, std::vector<std::optional<Error>>{Error::timeout()});
  qv::resilience::RaceEmbeddings failing_race({bad1, bad2});
  EXPECT_EQ(error_of([&] { await(failing_race.embed_documents({"a"})); }),
            "other: RaceEmbeddings.embed_documents: all 2 inners failed:\n  - request timed out\n  - request timed out");
}

TEST(EmbeddingsWrappers, FallbackRecoversWithEvents) {
  auto first = std::make_shared<FakeEmbeddings>("a", 2, std::vector<std::optional<Error>>{Error::rate_limited(),
                                                                                          Error::rate_limited()});
  auto second = std::make_shared<FakeEmbeddings>("b", 2);
  qv::resilience::FallbackEmbeddings chain({first, second});
  auto log = std::make_shared<EventLog>();
  {
    qv::trace::ScopedSubscriber sub(log);
    EXPECT_EQ(await(chain.embed_documents({"a", "bb", "ccc"})).size(), 3u);
    await(chain.embed_query("q"));
  }
  auto docs = log->with_message("FallbackEmbeddings.embed_documents recovered on backup");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].field("n_texts"), "3");
  EXPECT_EQ(log->with_message("FallbackEmbeddings.embed_query falling through").size(), 1u);
  EXPECT_EQ(log->events.size(), 3u);  // embed_documents says nothing about the failure
}

TEST(EmbeddingsWrappers, RetryRateLimitAndDeadline) {
  auto clock = std::make_shared<FakeClock>();
  auto flaky = std::make_shared<FakeEmbeddings>("f", 2, std::vector<std::optional<Error>>{Error::timeout(), Error::timeout()});
  qv::resilience::RetrySettings s;
  s.jitter = false;
  qv::resilience::RetryingEmbeddings retrying(flaky, s, clock);
  auto log = std::make_shared<EventLog>();
  {
    qv::trace::ScopedSubscriber sub(log);
    EXPECT_EQ(await(retrying.embed_documents({"a"})).size(), 1u);
  }
  EXPECT_EQ(flaky->calls(), 3);
  EXPECT_TRUE(log->events.empty());  // embed_documents retries silently

  qv::resilience::RateLimitedEmbeddings limited(std::make_shared<FakeEmbeddings>("r", 2),
                                                qv::resilience::TokenBucket(60, 1, clock));
  const std::size_t before = clock->sleeps().size();
  await(limited.embed_documents(std::vector<std::string>(100, "t")));  // one token for the whole call
  EXPECT_EQ(clock->sleeps().size(), before);
  await(limited.embed_query("q"));
  EXPECT_EQ(clock->sleeps().size(), before + 1);

  qv::resilience::TimeoutEmbeddings deadline(
      std::make_shared<FakeEmbeddings>("s", 2, std::vector<std::optional<Error>>{}, std::chrono::hours(1)),
      qv::resilience::timeout_from_ms(20));
  EXPECT_EQ(error_of([&] { await(deadline.embed_query("q")); }), "request timed out");
}

}  // namespace
}  // namespace res_test
