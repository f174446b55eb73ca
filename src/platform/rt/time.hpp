// Clock, sleeps, deadlines and races.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qv::rt {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// Monotonic time.
inline Clock::time_point now() noexcept { return Clock::now(); }

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_unix_ms() noexcept;

// Waits `d` (no wait for zero or negative). Throws qv::Error::cancelled()
// when cancelled.
asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

namespace detail {
// Runs every child at once on one strand derived from the caller's executor.
// The first child to end (value or exception) wins; the others are cancelled
// and awaited before this returns. Returns the winner's index and its
// exception (null when it ended normally). A cancelled caller cancels all
// children and, once they ended, throws qv::Error::cancelled() unless a
// child had already won.
asio::awaitable<std::pair<std::size_t, std::exception_ptr>> race_void(std::vector<asio::awaitable<void>> children);

// Runs `op` on a strand of its own under an entry of its context's deadline
// queue; when the entry falls due first, `op` is cancelled and awaited. Returns whether the deadline fired
// and op's exception (null when it ended normally). A cancelled caller
// cancels `op` and gets its exception.
asio::awaitable<std::pair<bool, std::exception_ptr>> deadline_void(Clock::duration d, asio::awaitable<void> op);

[[noreturn]] void throw_timeout();
[[noreturn]] void throw_empty_race();

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> a, std::optional<T>* slot) {
  slot->emplace(co_await std::move(a));
}
}  // namespace detail

// Runs `op`; when it has not ended after `d`, cancels it, waits for it to
// stop and throws qv::Error::timeout(), unless it produced its value all the
// same. The op's own exception passes unchanged.
template <class T>
asio::awaitable<T> with_deadline(Clock::duration d, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto run = detail::deadline_void(d, std::move(op));
    auto [fired, error] = co_await std::move(run);
    if (!error) co_return;
    if (fired) detail::throw_timeout();
    std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    auto run = detail::deadline_void(d, detail::store_into(std::move(op), &out));
    auto [fired, error] = co_await std::move(run);
    // A result that was ready by the time the deadline was handled wins.
    if (out) co_return std::move(*out);
    if (fired) detail::throw_timeout();
    std::rethrow_exception(error);
  }
}

// Outcome of a race: which contender won, and its value.
template <class T>
struct Raced {
  std::size_t index;
  T value;
};
template <>
struct Raced<void> {
  std::size_t index;
};

// Runs all contenders at once; the first to end wins (its exception is
// rethrown), the rest are cancelled and awaited before race returns.
// An empty list throws qv::InternalFault.
template <class T>
asio::awaitable<Raced<T>> race(std::vector<asio::awaitable<T>> contenders) {
  if (contenders.empty()) detail::throw_empty_race();
  if constexpr (std::is_void_v<T>) {
    auto [winner, error] = co_await detail::race_void(std::move(contenders));
    if (error) std::rethrow_exception(error);
    co_return Raced<void>{winner};
  } else {
    std::vector<std::optional<T>> slots(contenders.size());
    std::vector<asio::awaitable<void>> kids;
    kids.reserve(contenders.size());
    for (std::size_t i = 0; i < contenders.size(); ++i) kids.push_back(detail::store_into(std::move(contenders[i]), &slots[i]));
    auto [winner, error] = co_await detail::race_void(std::move(kids));
    if (error) std::rethrow_exception(error);
    co_return Raced<T>{winner, std::move(*slots[winner])};
  }
}

template <class T, class... More>
  requires(std::is_same_v<T, More> && ...)
asio::awaitable<Raced<T>> race(asio::awaitable<T> first, asio::awaitable<More>... more) {
  std::vector<asio::awaitable<T>> all;
  all.reserve(1 + sizeof...(More));
  all.push_back(std::move(first));
  (all.push_back(std::move(more)), ...);
  return race(std::move(all));
}

namespace testing {
// Process-wide counts of the deadline queues: timer waits armed, arms that
// replaced a pending wait, timer completions handled, and deadlines that cut
// their op short.
struct DeadlineQueueCounts {
  std::uint64_t arms;
  std::uint64_t rearms;
  std::uint64_t wakes;
  std::uint64_t fired;
};
DeadlineQueueCounts deadline_queue_counts() noexcept;
// Entries held by the shared runtime's deadline queue, finished ones included.
std::size_t deadline_queue_size();
}  // namespace testing

}  // namespace qv::rt
