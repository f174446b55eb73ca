#include "rt/growth.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv::rt {

namespace {

// The table's present size (FDSize in /proc/self/status), 0 when unknown.
std::size_t descriptor_table_size() noexcept {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  std::size_t size = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "FDSize:", 7) == 0) {
      size = std::strtoul(line + 7, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return size;
}

}  // namespace

void grow_descriptor_table(std::size_t count) noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < count)
    count = static_cast<std::size_t>(limit.rlim_cur);
  if (count < 2 || descriptor_table_size() >= count) return;
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  // The lowest free descriptor at or above the top: never one in use.
  const int fd = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (fd >= 0) close(fd);
  close(probe);
}

void grow_thread_heap_once(std::size_t bytes) noexcept {
  thread_local bool grown = false;
  if (grown) return;
  grown = true;
  // Under the smallest mmap threshold, so that each block comes from the heap.
  constexpr std::size_t kBlock = std::size_t{120} << 10;
  std::vector<void*> blocks;
  try {
    blocks.reserve(bytes / kBlock);
  } catch (...) {
    return;
  }
  for (std::size_t got = 0; got + kBlock <= bytes; got += kBlock) {
    void* p = std::malloc(kBlock);
    if (!p) break;
    blocks.push_back(p);
  }
  // In order of address: each merges with the one before, the last with
  // the heap's top, so the memory goes back to the system once.
  for (void* p : blocks) std::free(p);
}

}  // namespace qv::rt
