#include "par/pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

namespace qv::par {

namespace {
// The process whose first pass may have started the pool's workers. Set
// before the pool is touched, so a child forked at any point after that
// sees a parent's id here.
std::atomic<pid_t> pool_owner{0};
}  // namespace

bool pool_usable() noexcept {
  const pid_t me = ::getpid();
  pid_t owner = pool_owner.load(std::memory_order_acquire);
  if (owner == 0 && pool_owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel)) return true;
  return owner == me;
}

std::size_t concurrency() noexcept {
  if (!pool_usable()) return 1;
  return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

void for_each_range(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  if (n <= std::max<std::size_t>(grain, 1) || !pool_usable()) {
    body(0, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(grain, 1)),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace qv::par
