#include <atomic>
#include <vector>

#include "helpers.hpp"

namespace rt_test {
namespace {

struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
};

asio::awaitable<int> item(int i, std::shared_ptr<Gauge> g) {
  int cur = ++g->now;
  int seen = g->peak.load();
  while (cur > seen && !g->peak.compare_exchange_weak(seen, cur)) {}
  // Later items finish first, so completion order differs from input order.
  co_await rt::sleep(std::chrono::milliseconds(1 + (5 - i % 5)));
  --g->now;
  if (i == 3) throw qv::Error::other("item 3");
  if (i == 4) throw std::runtime_error("fault 4");
  co_return i * 10;
}

TEST(FanOut, ResultsByPositionWithinTheLimit) {
  auto g = std::make_shared<Gauge>();
  auto all = rt::block_on(rt::fan_out<int>(12, 3, [g](std::size_t i) { return item(static_cast<int>(i), g); }));
  ASSERT_EQ(all.size(), 12u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].index, i);
    if (i == 3) {
      ASSERT_NE(all[i].error(), nullptr);
      EXPECT_EQ(all[i].error()->display(), "other: item 3");
    } else if (i == 4) {
      ASSERT_NE(all[i].failure(), nullptr);
      EXPECT_TRUE(all[i].failure()->is_fault());
    } else {
      ASSERT_TRUE(all[i].ok());
      EXPECT_EQ(all[i].value(), static_cast<int>(i) * 10);
    }
  }
  EXPECT_LE(g->peak.load(), 3);
  EXPECT_GE(g->peak.load(), 2);
}

TEST(FanOut, EmptyAndZeroLimit) {
  auto g = std::make_shared<Gauge>();
  auto none = rt::block_on(rt::fan_out<int>(0, 4, [g](std::size_t i) { return item(static_cast<int>(i), g); }));
  EXPECT_TRUE(none.empty());
  auto one_at_a_time = rt::block_on(rt::fan_out<int>(3, 0, [g](std::size_t i) { return item(static_cast<int>(i), g); }));
  EXPECT_EQ(one_at_a_time.size(), 3u);
  EXPECT_EQ(g->peak.load(), 1);
}

}  // namespace
}  // namespace rt_test
