#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "sync/fork_lock.hpp"

namespace qv::sync {
namespace {

using namespace std::chrono_literals;

// Forks; the child runs body() under a watchdog and exits with its result.
// Returns the child's exit code (-signal when it was killed).
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(ForkLock, ChildTakesLocksThatBusyThreadsHeldAtTheFork) {
  Mutex plain;
  SharedMutex rw;
  int guarded = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        if (i % 2) {
          std::shared_lock lock(rw);
          std::this_thread::sleep_for(200us);
        } else {
          std::lock_guard lock(plain);
          ++guarded;
          std::this_thread::sleep_for(200us);
        }
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(2ms);
    const int code = in_child([&] {
      {
        std::lock_guard lock(plain);
        ++guarded;
      }
      std::unique_lock writer(rw);
      return 0;
    });
    EXPECT_EQ(code, 0) << "round " << round;
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::unique_lock writer(rw);
  std::lock_guard lock(plain);
}

TEST(ForkLock, LockHeldPastTheWaitIsRefusedInTheChild) {
  Mutex held;
  Mutex free;
  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard lock(held);
    taken = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  while (!taken.load()) std::this_thread::sleep_for(1ms);
  const std::uint64_t before = fork_generation();
  const int code = in_child([&]() -> int {
    if (fork_generation() != before + 1) return 1;
    if (held.try_lock()) return 2;
    try {
      held.lock();
      return 3;
    } catch (const Error& e) {
      if (std::string(e.what()).find("fork") == std::string::npos) return 4;
    }
    std::lock_guard lock(free);  // the others stay usable
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fork_generation(), before);
  release = true;
  holder.join();
  std::lock_guard lock(held);  // the parent's lock is untouched
}

}  // namespace
}  // namespace qv::sync
