#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "par/ordered_map.hpp"
#include "par/pool.hpp"

namespace qv::par {
namespace {

std::vector<std::size_t> squares(std::size_t n) {
  std::vector<std::size_t> in(n);
  std::iota(in.begin(), in.end(), std::size_t{0});
  return ordered_map(in, [](std::size_t v) { return v * v; });
}

// Passes in a child forked while the parent's pool is busy answer, with the
// parent's results.
TEST(ParPool, ForkedChildRunsPassesWhileParentPoolWasBusy) {
  const std::vector<std::size_t> want = squares(5000);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t)
    busy.emplace_back([&] {
      while (!stop.load()) for_each_index(20000, 16, [](std::size_t i) { volatile std::size_t x = i * i; (void)x; });
    });
  for (int round = 0; round < 8; ++round) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      ::alarm(15);
      std::vector<std::size_t> streamed;
      ordered_stream(
          300, [](std::size_t) {}, [&](std::size_t i) { streamed.push_back(i); },
          [](const std::function<void()>& fn) { fn(); });
      std::vector<std::size_t> order(300);
      std::iota(order.begin(), order.end(), std::size_t{0});
      ::_exit(squares(5000) == want && streamed == order ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  }
  stop.store(true);
  for (auto& t : busy) t.join();
  EXPECT_TRUE(pool_usable());
  EXPECT_EQ(squares(5000), want);
}

}  // namespace
}  // namespace qv::par
