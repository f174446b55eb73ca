// Bounded fan-out: one task per item, at most `limit` of them working at
// once, results put back by position. Batch chat, tool dispatch and the
// concurrent retrieve, rerank and evaluation drivers share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"

namespace qv::rt {

namespace detail {

template <class T>
asio::awaitable<T> with_permit(Semaphore semaphore, asio::awaitable<T> work) {
  Permit permit = co_await semaphore.acquire();
  // The permit is held exactly while the item's work runs.
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    T value = co_await std::move(work);
    co_return value;
  }
}

}  // namespace detail

// Runs every item in its own task of one TaskSet on the shared runtime;
// max(limit, 1) permits, granted first come, first served, bound how many
// run at once. Waits for all and returns one Joined per item at its index:
// the value, the qv::Error it threw, or its abnormal end (fault or abort).
// Nothing is spread: a failing item leaves the others running; only an
// rt::Escape ends the fan-out, rethrown as the set's join rethrows it.
// Dropping the awaitable aborts every unfinished task. Each item must own
// what it uses.
template <class T>
asio::awaitable<std::vector<Joined<T>>> fan_out(std::vector<asio::awaitable<T>> items, std::size_t limit) {
  const std::size_t n = items.size();
  std::vector<Joined<T>> out;
  if (n == 0) co_return out;
  Semaphore semaphore(std::clamp<std::size_t>(limit, 1, n));
  TaskSet<T> tasks;
  for (auto& work : items) tasks.spawn(detail::with_permit<T>(semaphore, std::move(work)));
  std::vector<std::optional<Joined<T>>> slots(n);
  while (auto joined = co_await tasks.join_next()) {
    const std::size_t index = joined->index;
    slots[index] = std::move(*joined);
  }
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  co_return out;
}

// As above over `make(0)` ... `make(n - 1)`, each an asio::awaitable<T>.
// Not a coroutine itself: the items are made here (they do nothing until
// run), so `make` need not outlive the call.
template <class T, class Make>
asio::awaitable<std::vector<Joined<T>>> fan_out(std::size_t n, std::size_t limit, Make&& make) {
  std::vector<asio::awaitable<T>> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) items.push_back(make(i));
  return fan_out<T>(std::move(items), limit);
}

}  // namespace qv::rt
