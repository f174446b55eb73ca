// The bridge between synchronous Python methods and the shared runtime.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/frame/error.hpp"
#include "py/frame/ref.hpp"
#include "py/frame/wait.hpp"
#include "rt/blocking.hpp"
#include "rt/cancel.hpp"
#include "rt/carry.hpp"
#include "rt/runtime.hpp"

namespace qv::py {

// Runs `op` on the runtime with the lock already released, watched by
// `interrupts`. An interrupted operation's own outcome is dropped: the
// caller raises the interruption once it holds the lock again.
template <class T>
std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> block_on_watched(boost::asio::awaitable<T> op,
                                                                              Interrupts& interrupts) {
  try {
    if constexpr (std::is_void_v<T>) {
      rt::block_on(std::move(op), interrupts.check());
      if (interrupts.interrupted()) return std::nullopt;
      return true;
    } else {
      T out = rt::block_on(std::move(op), interrupts.check());
      if (interrupts.interrupted()) return std::nullopt;
      return out;
    }
  } catch (...) {
    if (interrupts.interrupted()) return std::nullopt;
    throw;
  }
}

// Runs a native operation to completion from a Python method: releases the
// interpreter lock, drives the operation on the runtime, takes the lock back
// (applying deferred releases) and returns or rethrows. The operation must
// own everything it touches; no Python object may be used inside it except
// through call_python. Building the runtime on first use happens here, with
// the lock released; a failed build is the internal fault. Ctrl-C cancels
// the operation and raises KeyboardInterrupt.
template <class T>
T block_on_shared(boost::asio::awaitable<T> op) {
  NestedCall nested;
  Interrupts interrupts;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  {
    GilRelease unlocked;
    try {
      out = block_on_watched(std::move(op), interrupts);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  interrupts.raise_if_interrupted();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// What an awaited call (a twin's) carries to the Python code it runs: the
// awaiting event loop, and a copy of the awaiting task's context, in which
// its callbacks run (a copy each, as asyncio gives each task its own).
struct AwaitedCall final : rt::Carried {
  Ref loop;
  Ref context;
  std::shared_ptr<void> bridge;  // the loop's completion queue
};

// The awaited call the running code works for; null in a sync call.
inline const AwaitedCall* awaited_call() noexcept { return dynamic_cast<const AwaitedCall*>(rt::carried().get()); }

namespace detail {

// `fn` called with the interpreter lock as a blocking job: on the pool when
// kPool, else wherever rt::blocking_holding runs its jobs. Calls into the
// module that fn makes are cancelled once the awaiting operation stops waiting.
template <bool kPool, class F>
auto python_call_job(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  rt::CancelToken stop;
  rt::CancelOnExit stop_when_done(stop);
  auto job = [fn = std::move(fn), stop]() mutable {
    rt::StopScope scope(stop);
    return with_python(fn);
  };
  if constexpr (kPool) {
    co_return co_await rt::blocking_on_pool(std::move(job));
  } else {
    co_return co_await rt::blocking_holding(std::move(job));
  }
}

}  // namespace detail

// As call_python, but always on the blocking pool, also from the Python
// caller's own thread: the awaiting operation may stop waiting (a deadline)
// while the call finishes on its pool thread, its result dropped. Calls into
// the module that the callback makes meanwhile are cancelled then.
template <class F>
auto call_python_on_pool(F fn) {
  return detail::python_call_job<true>(std::move(fn));
}

// As call_python_on_pool, but run wherever rt::blocking_holding runs a job:
// on the waiting thread for the operation's own code and under a deadline
// (which takes the answer however late it comes), on the pool in a race,
// whose other contenders go on meanwhile.
template <class F>
auto call_python_as_job(F fn) {
  return detail::python_call_job<false>(std::move(fn));
}

// Runs `fn` with the interpreter lock and resumes the awaiting coroutine with
// its result. Every call from native code into Python goes through here, so
// no runtime worker ever waits for the lock: off a thread that waits for the
// operation the call runs on the blocking pool, or on the waiting thread
// when it comes to it first. Once the interpreter has begun to exit no call
// starts: the awaiting operation gets Error::cancelled().
// On a thread waiting inside block_on (which only waits for this operation)
// the call is made right there: no hand-off; not for code that must not
// hold that thread (a race's contender, calls run side by side there).
template <class F>
auto call_python(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  if (rt::driving_block_on() && !rt::detail::inline_forbidden()) {
    co_return with_python(fn);
  }
  auto op = call_python_on_pool(std::move(fn));
  co_return co_await std::move(op);
}

}  // namespace qv::py
