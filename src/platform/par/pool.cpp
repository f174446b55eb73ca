#include "par/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

#include "sync/fork_lock.hpp"

namespace qv::par {

namespace {
constexpr std::uint64_t kNoOwner = ~std::uint64_t{0};
// The fork generation whose first pass may have started the pool's workers.
// Set before the pool is touched, so a child forked at any point after that
// sees an older generation here.
std::atomic<std::uint64_t> pool_owner{kNoOwner};
}  // namespace

bool pool_usable() noexcept {
  const std::uint64_t me = sync::fork_generation();
  std::uint64_t owner = pool_owner.load(std::memory_order_acquire);
  if (owner == kNoOwner && pool_owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel)) return true;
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
