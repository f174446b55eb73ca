// The data-parallel pool (oneTBB). Every parallel pass of the project goes
// through here, so a pass in a fork() child never meets the parent's pool.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::par {

// False in a process forked from one whose pool had started: its workers
// were not copied, and a wait for work they held would never end. Passes
// there run serially in input order on the calling thread.
bool pool_usable() noexcept;

// Threads a pass may use at once (1 where the pool is not usable).
std::size_t concurrency() noexcept;

// body(begin, end) over disjoint ranges covering [0, n), each about `grain`
// long, on the pool; a throw from body reaches the caller (the first one
// wins). Serially in one range where the pool is not usable.
void for_each_range(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

// fn(i) for every i in [0, n), the pool taking `grain` indices at a time.
template <class F>
void for_each_index(std::size_t n, std::size_t grain, F&& fn) {
  for_each_range(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) fn(i);
  });
}

}  // namespace qv::par
