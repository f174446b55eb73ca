// Blocking work: every blocking job (SQLite, files, libpq) and every call
// into Python runs off the runtime's workers, on the thread that waits for
// its operation in block_on when the job is that operation's own, otherwise
// on the elastic blocking pool (threads named like the runtime's, started
// on demand, retired after a while idle).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "rt/driver.hpp"
#include "rt/wait.hpp"

namespace qv::rt {

namespace detail {

class Driver;

struct BlockingJob : Parked {
  virtual void run() = 0;  // may throw; the pool stores the exception
  std::exception_ptr error;
  bool started = false;  // guarded by the pool's job lock
  // The block_on call whose work this is; its waiting thread may run the
  // job itself (see driver.hpp).
  std::shared_ptr<Driver> driver;
  // What the queuing code carries goes with the job to its thread.
  std::shared_ptr<const Carried> carried = rt::carried();
};

// Queues `job` on the pool and parks until it ends. Rethrows the job's
// exception. Throws qv::InternalFault("OS can't spawn worker thread: ...")
// when no pool thread exists and none can be started.
asio::awaitable<void> run_blocking(std::shared_ptr<BlockingJob> job);

[[noreturn]] void throw_cancelled();

template <class F, class R>
struct BlockingJobOf final : BlockingJob {
  explicit BlockingJobOf(F f) : fn(std::move(f)) {}
  // The closure is destroyed on the pool thread before the waiter resumes,
  // so what it captured is released by then.
  void run() override {
    CarriedScope carry(carried);
    struct Drop {
      std::optional<F>& f;
      ~Drop() { f.reset(); }
    } drop{fn};
    if constexpr (std::is_void_v<R>) {
      (*fn)();
    } else {
      value.emplace((*fn)());
    }
  }
  std::optional<F> fn;
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
};

}  // namespace detail

// Runs `fn` on a blocking-pool thread and resumes the awaiting coroutine on
// its own executor with fn's result, or rethrows what fn threw (unchanged).
// `fn` is moved into the job and must own everything it touches: when the
// awaiting coroutine is cancelled it resumes at once with
// qv::Error::cancelled(); a job that has not started yet is then dropped,
// one that runs is left to finish and its result discarded.
template <class F>
auto blocking_on_pool(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJobOf<F, R>>(std::move(fn));
  co_await detail::run_blocking(job);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*job->value);
  }
}

namespace detail {
// Calls `fn` and destroys it before the caller resumes, as a pool job does.
template <class F>
std::invoke_result_t<F&> call_and_drop(F fn) {
  return fn();
}
}  // namespace detail

namespace detail {
// Which awaiting code runs a job on its own thread instead of the pool.
enum class Here : unsigned char { Own, OwnOrDeadline };

template <Here kHere, class F>
auto blocking_here_or_on_pool(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  const bool here = inline_allowed() || (kHere == Here::OwnOrDeadline && holding_allowed());
  if (here) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
    if constexpr (std::is_void_v<R>) {
      call_and_drop(std::move(fn));
      co_return;
    } else {
      co_return call_and_drop(std::move(fn));
    }
  }
  auto on_pool = blocking_on_pool(std::move(fn));
  if constexpr (std::is_void_v<R>) {
    co_await std::move(on_pool);
  } else {
    co_return co_await std::move(on_pool);
  }
}
}  // namespace detail

// As blocking_on_pool, except when the awaiting code is the operation of a
// block_on call running on the thread that waits for it: that thread waits
// for nothing else, so it runs `fn` itself (no hand-off, no wake). Code that
// must be able to stop waiting while `fn` runs (a deadline, a race) gets
// the pool: with_deadline and race arrange that for their ops; anything
// else that needs it calls blocking_on_pool.
template <class F>
auto blocking(F fn) {
  return detail::blocking_here_or_on_pool<detail::Here::Own>(std::move(fn));
}

// As blocking, and on the waiting thread also under a deadline (not in a
// race) while nothing else of the operation is pending there: for work whose
// answer is wanted even when it comes late. The thread is held until `fn`
// returns; the deadline is looked at only after.
template <class F>
auto blocking_holding(F fn) {
  return detail::blocking_here_or_on_pool<detail::Here::OwnOrDeadline>(std::move(fn));
}

// Whether the running code may hold its thread for a wait of its own, as
// blocking_holding would run a job right here: on the thread that waits in
// block_on, with nothing else of the operation pending there. The holder
// bounds the hold itself (a deadline is looked at only after it).
inline bool may_hold_thread() noexcept { return detail::inline_allowed() || detail::holding_allowed(); }

// `ex` for one of several tasks run side by side on one executor (the
// caller's own, to save thread hand-offs): blocking work they queue goes to
// the pool, so that none holds the others up.
inline asio::any_io_executor beside_siblings(asio::any_io_executor ex) {
  return detail::without_inline(std::move(ex));
}

// blocking(fn, args...): runs fn(args...) on the pool. The closure is built
// here, outside the caller's co_await expression (see runtime.hpp on g++ 12
// and lambda temporaries), so `co_await rt::blocking(&load, db, path)` is
// safe where `co_await rt::blocking([db, path] { ... })` is not.
template <class F, class A0, class... A>
auto blocking(F fn, A0 a0, A... args) {
  auto call = [fn = std::move(fn), a0 = std::move(a0), ... args = std::move(args)]() mutable {
    return std::invoke(fn, a0, args...);
  };
  return blocking(std::move(call));
}

namespace testing {
// Pool threads alive right now, and how many of them are idle.
std::size_t blocking_threads() noexcept;
std::size_t idle_blocking_threads() noexcept;
// How long an idle pool thread waits for work before it ends (default 10 s).
void set_blocking_keep_alive(std::chrono::milliseconds keep_alive);
// At most this many pool threads from now on (default 512), and the jobs
// waiting for one.
void set_max_blocking_threads(std::size_t n);
std::size_t queued_blocking_jobs() noexcept;
}  // namespace testing

}  // namespace qv::rt
