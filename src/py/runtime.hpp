// The bridge between synchronous Python methods and the shared runtime.
#pragma once

#include <type_traits>
#include <utility>

#include "py/frame/ref.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace qv::py {

// Runs a native operation to completion from a Python method: releases the
// interpreter lock, drives the operation on the runtime, takes the lock back
// (applying deferred releases) and returns or rethrows. The operation must
// own everything it touches; no Python object may be used inside it except
// through call_python. Building the runtime on first use happens here, with
// the lock released; a failed build is the internal fault.
template <class T>
T block_on_shared(boost::asio::awaitable<T> op) {
  GilRelease unlocked;
  return rt::block_on(std::move(op));
}

// Runs `fn` with the interpreter lock and resumes the awaiting coroutine with
// its result. Every call from native code into Python goes through here, so
// no runtime worker ever waits for the lock: off the caller's own thread the
// call runs on the blocking pool. Once the interpreter has begun to exit no
// call starts: the awaiting operation gets Error::cancelled().
// On the Python caller's own thread (inside block_on_shared, which only waits
// for this operation) the call is made right there: no hand-off.
template <class F>
auto call_python(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  if (rt::driving_block_on() && !rt::on_blocking_thread()) {
    PythonCall call;
    Gil gil;
    co_return fn();
  }
  auto job = [fn = std::move(fn)]() mutable {
    PythonCall call;
    Gil gil;
    return fn();
  };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace qv::py
