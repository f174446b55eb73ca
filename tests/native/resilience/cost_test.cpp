#include "fakes.hpp"
#include "observability/cost.hpp"
#include "resilience/cost_cap.hpp"
#include "tokenizers/tokens.hpp"

namespace res_test {
namespace {

using qv::observability::default_price_table;
using qv::observability::lookup_model_price;
using qv::observability::ModelPrice;
using qv::resilience::CostCappedChatModel;
using qv::resilience::usage_cost;

TEST(Prices, LookupPrefersExactThenTheLongestContainedKey) {
  const auto table = default_price_table();
  EXPECT_EQ(table.size(), 47u);
  struct Case {
    const char* id;
    std::optional<ModelPrice> want;
  };
  const Case cases[] = {
      {"gpt-4o", ModelPrice{2.5, 10}},
      {"gpt-4o-2024-08-06", ModelPrice{2.5, 10}},     // not gpt-4
      {"GPT-4O-MINI-2024", ModelPrice{0.15, 0.6}},     // case ignored, longest key wins
      {"openai/gpt-4-turbo-preview", ModelPrice{10, 30}},
      {"claude-opus-4-7-20250101", ModelPrice{15, 75}},
      {"o1-mini-2024-09-12", ModelPrice{3, 12}},
      {"gpt", std::nullopt},  // a key longer than the id never matches
      {"my-own-model", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup_model_price(table, c.id), c.want) << c.id;
  qv::observability::PriceMap mixed{{"Custom-Model", {1, 2}}};
  EXPECT_EQ(lookup_model_price(mixed, "custom-model"), (ModelPrice{1, 2}));
}

TEST(CostCap, UsageArithmetic) {
  const ModelPrice price{2.5, 10};
  core::TokenUsage u;
  u.prompt = 1'000'000;
  EXPECT_EQ(usage_cost(u, price), 2.5);
  u.cache_creation = 1'000'000;
  EXPECT_EQ(usage_cost(u, price), 2.5 + 3.125);
  u.cache_read = 1'000'000;
  EXPECT_EQ(usage_cost(u, price), 2.5 + 3.125 + 0.25);
}

core::TokenUsage prompt_tokens(std::uint32_t n) {
  core::TokenUsage u;
  u.prompt = n;
  return u;
}

TEST(CostCap, RefusesOnceTheTotalReachesTheCap) {
  auto inner = std::make_shared<ScriptedChat>(
      std::vector<Step>{{reply("a", "gpt-4o-2024-08-06", prompt_tokens(408'524))}});  // $1.02131
  CostCappedChatModel capped(inner, 1.0, default_price_table());
  invoke(capped);
  EXPECT_NEAR(capped.spent()->read(), 1.02131, 1e-12);
  EXPECT_EQ(error_of([&] { invoke(capped); }),
            "invalid input: CostCappedChatModel: cost cap exceeded ($1.0213 used, $1.0000 limit)");
  EXPECT_EQ(inner->calls(), 1u);
  capped.spent()->reset();
  invoke(capped);
  EXPECT_EQ(inner->calls(), 2u);

  for (double cap : {0.0, -5.0, std::nan("")}) {
    CostCappedChatModel closed(inner, cap, default_price_table());
    EXPECT_EQ(closed.max_usd(), 0.0);
    EXPECT_NE(error_of([&] { invoke(closed); }).find("cost cap exceeded ($0.0000 used, $0.0000 limit)"), std::string::npos);
  }
}

TEST(CostCap, UnpricedAndFailedCallsCostNothing) {
  CostCappedChatModel unpriced(answering("x", "home-made", {}), 1.0, default_price_table());
  invoke(unpriced);
  EXPECT_EQ(unpriced.spent()->read(), 0.0);
  CostCappedChatModel failed(failing(Error::timeout()), 1.0, default_price_table());
  error_of([&] { invoke(failed); });
  EXPECT_EQ(failed.spent()->read(), 0.0);
}

TEST(CostCap, StreamsChargeTheirFinalEvent) {
  auto inner = std::make_shared<ScriptedChat>(std::vector<Step>{{reply("ab", "gpt-4o", prompt_tokens(1'000'000))}});
  inner->stream_deltas = {"a", "b"};
  CostCappedChatModel capped(inner, 10.0, default_price_table());
  auto events = drain(capped);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(capped.spent()->read(), 2.5);
}

TEST(CostCap, StreamsWithoutAFinalEventAreChargedAnEstimate) {
  const ModelPrice price{2.5, 10};
  const double prompt = static_cast<double>(qv::tokenizers::count_message_tokens("gpt-4o", hello()));
  const double completion = static_cast<double>(qv::tokenizers::count_tokens("gpt-4o", "partial answer"));
  const double estimate = prompt * price.input_per_million / 1e6 + completion * price.output_per_million / 1e6;

  auto cut = std::make_shared<ScriptedChat>(std::vector<Step>{{reply("x", "gpt-4o")}}, "gpt-4o");
  cut->stream_deltas = {"partial", " answer"};
  cut->stream_done = false;
  CostCappedChatModel ended(cut, 10.0, default_price_table());
  drain(ended);
  EXPECT_DOUBLE_EQ(ended.spent()->read(), estimate);

  // Dropped after the first delta: the request and that delta.
  cut->stream_done = true;
  CostCappedChatModel dropped(cut, 10.0, default_price_table());
  run([](const core::ChatModel& m) -> asio::awaitable<void> {
    core::ChatOptions o;
    auto s = co_await m.stream(hello(), o);
    co_await s->next();
  }(dropped));
  const double first = prompt * 2.5 / 1e6 + qv::tokenizers::count_tokens("gpt-4o", "partial") * 10 / 1e6;
  EXPECT_DOUBLE_EQ(dropped.spent()->read(), first);
}

}  // namespace
}  // namespace res_test
