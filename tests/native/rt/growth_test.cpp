// Up-front growth: the descriptor table grows and no descriptor in use is
// touched; a thread's heap growth keeps no memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/growth.hpp"

namespace {

std::size_t table_size() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "FDSize:") {
      std::size_t n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

TEST(DescriptorTable, GrowsInOneStepAndLeavesOpenDescriptorsAlone) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::size_t want = limit.rlim_cur == RLIM_INFINITY ? 4096 : std::min<std::size_t>(4096, limit.rlim_cur);
  if (want < 64) GTEST_SKIP() << "descriptor limit too low";
  // A descriptor sitting where the growth probes: it must come through as it was.
  const int probe_spot = static_cast<int>(want - 1);
  const int file = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const int high = fcntl(file, F_DUPFD_CLOEXEC, probe_spot);
  ASSERT_GE(high, probe_spot);
  struct stat before {};
  ASSERT_EQ(fstat(high, &before), 0);

  qv::rt::grow_descriptor_table(want);

  EXPECT_GE(table_size(), want);
  struct stat after {};
  ASSERT_EQ(fstat(high, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  close(high);
  close(file);
  // Asking past the limit stops at the limit, and asking again does nothing.
  qv::rt::grow_descriptor_table(std::size_t{1} << 30);
  qv::rt::grow_descriptor_table(want);
  const int next = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(next, 0);
  EXPECT_LT(next, probe_spot);  // nothing above was left open
  close(next);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_OTHER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_OTHER_ALLOCATOR 1
#endif

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ThreadHeap, GrowthKeepsNoMemoryAndTheHeapStillServes) {
#ifdef QV_OTHER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#else
  constexpr std::size_t kGrow = std::size_t{16} << 20;
  std::size_t before = 0, after_first = 0, after_second = 0;
  bool served = false;
  std::thread t([&] {
    std::free(std::malloc(64));  // the thread's heap exists
    before = resident_bytes();
    qv::rt::grow_thread_heap_once(kGrow);
    after_first = resident_bytes();
    qv::rt::grow_thread_heap_once(kGrow);  // once only
    after_second = resident_bytes();
    // The heap hands out what it grew for, and the bytes are real.
    std::vector<char*> blocks;
    for (int i = 0; i < 64; ++i) {
      auto* p = static_cast<char*>(std::malloc(64 << 10));
      if (!p) break;
      p[0] = static_cast<char>(i);
      p[(64 << 10) - 1] = static_cast<char>(i);
      blocks.push_back(p);
    }
    served = blocks.size() == 64;
    for (int i = 0; i < 64 && served; ++i) served = blocks[i][0] == static_cast<char>(i);
    for (char* p : blocks) std::free(p);
  });
  t.join();
  EXPECT_TRUE(served);
  // At most the allocator's own top pad and block headers stay resident.
  EXPECT_LT(after_first, before + (std::size_t{1} << 20));
  EXPECT_LT(after_second, before + (std::size_t{1} << 20));
#endif
}

}  // namespace
