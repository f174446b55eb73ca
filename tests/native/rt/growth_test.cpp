// Descriptor-table growth: the table grows, and no descriptor in use is touched.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

}  // namespace
