#include "rt/fence.hpp"

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace qv::rt::detail {

namespace {

long membarrier(int cmd) noexcept { return syscall(__NR_membarrier, cmd, 0, 0); }

bool register_once() noexcept {
  const long have = membarrier(MEMBARRIER_CMD_QUERY);
  if (have < 0 || !(have & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
  // The registration belongs to the address space, so a forked child keeps it.
  return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// Changing a page's protection shoots down its TLB entries on every CPU
// that runs a thread of this process, and that interrupt is a full barrier
// there: the older way to the same end, should the system call refuse.
void flush_by_protection() noexcept {
  static std::mutex mu;
  static void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::lock_guard lk(mu);
  if (page == MAP_FAILED) return;
  mprotect(page, 4096, PROT_READ | PROT_WRITE);
  *static_cast<volatile char*>(page) = 1;
  mprotect(page, 4096, PROT_NONE);
}

}  // namespace

bool asymmetric_fences() noexcept {
  static const bool on = register_once();
  return on;
}

void heavy_fence() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!asymmetric_fences()) return;
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) flush_by_protection();
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace qv::rt::detail
