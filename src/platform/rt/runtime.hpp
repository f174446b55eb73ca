// The process-wide asynchronous runtime: one io_context driven by named
// worker threads, built on first use, never shut down.
//
// Executors: every task the runtime starts (spawn, block_on, TaskSet) runs on
// a strand of its own, so the coroutines of one task never run on two
// threads at once. Cancellation signals rely on that; coroutines that start
// sub-coroutines should use this_coro::executor or the helpers of this
// library rather than the bare io_context executor.
//
// Cancellation rule for the whole library: a wait of one of our primitives
// that is cancelled throws qv::Error::cancelled(). Asio's own operations (and
// any co_await after a cancellation, by Asio's default) throw
// boost::system::system_error with asio::error::operation_aborted;
// is_cancellation() recognises both.
//
// Compiler hazard (g++ 12): inside a coroutine, a lambda with captures (or
// an aggregate such as `Fn{ptr}`) created as a temporary in the same
// expression as a co_await has its captures destroyed twice:
//   co_await rt::blocking([db] { return db->count(); });   // double free
// Name the closure first, or build the awaitable in its own statement:
//   auto job = [db] { return db->count(); };
//   co_await rt::blocking(std::move(job));                 // fine
//   co_await rt::blocking(&count_rows, db);                // fine
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace qv::rt {

namespace asio = boost::asio;

// Name of every thread the runtime starts (workers and blocking pool alike).
inline constexpr const char* kThreadName = "quorvane-rt";

// Worker threads for a reported logical-processor count: 4 when the count is
// unknown (0), otherwise the count but at least 2.
std::size_t worker_count(std::size_t reported) noexcept;

// The logical-processor count this process may use, as the OS reports it
// (0 when it cannot be read).
std::size_t reported_processors() noexcept;

// The shared runtime's context, built on first use. Concurrent first users
// see exactly one build. A failed build throws
// qv::InternalFault("runtime build failed: <cause>") and leaves the runtime
// unbuilt, so the next use tries again.
asio::io_context& context();

// True once the runtime is built (never builds it).
bool is_built() noexcept;

// A fresh strand on the shared runtime (builds it when needed).
asio::any_io_executor make_executor();

// True on the runtime's worker threads (including stand-ins started while a
// worker waits inside block_on).
bool on_worker_thread() noexcept;

// True on a thread that is inside block_on, driving an operation: it waits
// for that operation only, so blocking it briefly delays nothing else (a
// worker waiting there has handed its duty to a stand-in).
bool driving_block_on() noexcept;

// True on a thread of the blocking pool.
bool on_blocking_thread() noexcept;

// Starts `task` on its own strand and returns at once. Its outcome is
// dropped; a task that needs to report must do so itself (channel, oneshot).
void spawn(asio::awaitable<void> task);

// True when `e` holds qv::Error of kind Cancelled or an Asio
// operation_aborted system_error.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Per-thread setup for blocking-pool threads (e.g. interpreter thread state).
// `on_start` runs first on every new pool thread, `on_exit` last before the
// thread ends. Install before the first blocking job; either may be empty.
void set_blocking_thread_hooks(std::function<void()> on_start, std::function<void()> on_exit);

// How often a waiting block_on asks whether it was interrupted.
inline constexpr std::chrono::milliseconds kInterruptCheckEvery{50};

// How many block_on calls the calling code runs inside, counted across
// threads: work a nested call hands to the pool counts at its caller's level.
std::size_t nesting_depth() noexcept;

// Bytes left on the calling thread's native stack (approximate; the whole
// default size when the stack's bounds cannot be read).
std::size_t stack_room() noexcept;

namespace detail {
// Drives `op` on the calling thread until it ends; rethrows its exception.
// On a worker thread a stand-in worker runs the runtime's queue meanwhile.
void block_on_void(asio::awaitable<void> op, const std::function<bool()>* interrupted = nullptr);
}  // namespace detail

// Runs `op` to completion from a synchronous caller and returns its value or
// rethrows its exception. The operation is driven on the calling thread by a
// context of its own (tasks it spawns run on the runtime's workers), so the
// normal path costs no thread hand-off; I/O objects (sockets, descriptors,
// timers) made from the operation's executor are bound to the runtime's
// context all the same, so they may outlive the call and the thread; the thread must not hold the
// interpreter lock. Safe from any thread, also from a runtime worker (a
// callback calling back into the module): that worker's duty is handed to a
// stand-in worker thread for the duration, so the runtime keeps its full
// strength even when every worker waits this way. Nested calls on one thread
// each get their own context.
//
// While it waits the thread runs the blocking jobs its own operation queues
// (see rt::blocking), and jobs that no pool thread could take, so waiting
// never holds a pool thread that the operation itself needs. With `interrupted`, the wait
// asks it about every kInterruptCheckEvery; once it answers true the
// operation is cancelled, and block_on returns when it has ended.
template <class T>
T block_on(asio::awaitable<T> op, const std::function<bool()>* interrupted = nullptr) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(op), interrupted);
  } else {
    std::optional<T> out;
    detail::block_on_void([](asio::awaitable<T> inner, std::optional<T>* slot) -> asio::awaitable<void> {
      slot->emplace(co_await std::move(inner));
    }(std::move(op), &out), interrupted);
    return std::move(*out);
  }
}

namespace testing {
// The next `count` builds fail with `why` (after starting some threads, to
// exercise the clean-up path).
void fail_next_builds(unsigned count, std::string why = "injected build failure");
// Build attempts and successful builds since the process started.
std::uint64_t build_attempts() noexcept;
std::uint64_t builds_succeeded() noexcept;
// Leaks the current runtime (its threads keep serving what they hold) and
// empties the cell, so that the next use builds a new one.
void forget_runtime();
// Number of stand-in workers alive right now.
std::size_t stand_in_workers() noexcept;
}  // namespace testing

}  // namespace qv::rt
