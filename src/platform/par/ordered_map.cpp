#include "par/ordered_map.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "par/pool.hpp"

namespace qv::par {

void detail::for_ranges(std::size_t n, std::size_t& slots,
                        const std::function<void(std::size_t, std::size_t, std::size_t)>& body,
                        const std::function<void(std::size_t)>& prepare) {
  if (n == 0) {
    prepare(0);
    return;
  }
  // Fixed ranges, a few per worker, so stealing evens out uneven documents
  // while the join stays a plain walk over the slots.
  const std::size_t workers = concurrency();
  const std::size_t count = std::min(n, workers * 8);
  slots = count;
  prepare(count);
  if (count == 1) {
    body(0, 0, n);
    return;
  }
  for_each_index(count, 1, [&](std::size_t s) { body(s, s * n / count, (s + 1) * n / count); });
}

void ordered_stream(std::size_t n, const std::function<void(std::size_t)>& produce,
                    const std::function<void(std::size_t)>& consume,
                    const std::function<void(const std::function<void()>&)>& idle) {
  if (n == 0) return;
  if (!pool_usable()) {
    // Each item produced and consumed in turn; a throw ends the walk.
    for (std::size_t i = 0; i < n; ++i) {
      std::exception_ptr error;
      idle([&] {
        try {
          produce(i);
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
      consume(i);
    }
    return;
  }
  enum : unsigned char { kFree, kTaken, kDone };
  const auto state = std::make_unique<std::atomic<unsigned char>[]>(n);
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::exception_ptr error;
  auto fail = [&](std::exception_ptr e) {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(e);
    failed.store(true, std::memory_order_release);
  };
  auto claim = [&](std::size_t i) {
    unsigned char expected = kFree;
    return state[i].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
  };
  auto run = [&](std::size_t i) {
    if (!failed.load(std::memory_order_acquire)) {
      try {
        produce(i);
      } catch (...) {
        fail(std::current_exception());
      }
    }
    state[i].store(kDone, std::memory_order_release);
    state[i].notify_all();
  };
  // The pool walks the items from the back while the caller works from the
  // front: a worker going the caller's way would hold each next item as the
  // caller reaches it, and the caller would wait on every one.
  tbb::task_group pool;
  pool.run([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t j = r.begin(); j != r.end(); ++j)
        if (const std::size_t i = n - 1 - j; claim(i)) run(i);
    });
  });
  // The first item the caller has not yet looked at for producing ahead.
  std::size_t ahead = 0;
  for (std::size_t i = 0; i < n && !failed.load(std::memory_order_acquire); ++i) {
    if (state[i].load(std::memory_order_acquire) != kDone) {
      idle([&] {
        if (claim(i)) {
          run(i);
          return;
        }
        // A worker holds item i and may not be running (a loaded machine):
        // produce later items nobody has taken rather than wait for it.
        ahead = std::max(ahead, i + 1);
        while (state[i].load(std::memory_order_acquire) != kDone && ahead < n &&
               !failed.load(std::memory_order_acquire)) {
          const std::size_t j = ahead++;
          if (claim(j)) run(j);
        }
        for (unsigned char now = state[i].load(std::memory_order_acquire); now != kDone;
             now = state[i].load(std::memory_order_acquire))
          state[i].wait(now, std::memory_order_acquire);
      });
    }
    if (failed.load(std::memory_order_acquire)) break;
    try {
      consume(i);
    } catch (...) {
      fail(std::current_exception());
    }
  }
  // Items nobody took are skipped once a failure is seen; the pool's loop
  // itself still has to finish before the state it reads goes away.
  idle([&] { pool.wait(); });
  if (error) std::rethrow_exception(error);
}

}  // namespace qv::par
