// Owning references, interpreter-lock guards and deferred release.
//
// Native objects hold Python objects and may be destroyed on threads that do
// not hold the interpreter lock (runtime workers, the blocking pool). A Ref
// dropped there is queued and released at the next point where this module
// takes the lock, so no thread ever touches a reference count unlocked.
#pragma once

#include <cxxabi.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/frame/python.hpp"

namespace qv::py {

namespace gil {
// True when this thread is known to hold the interpreter lock: inside a call
// from Python, or inside a Gil guard. Unknown counts as not held.
bool held() noexcept;
// Releases the references queued by threads that did not hold the lock.
// Needs the lock; cheap when nothing is queued.
void drain() noexcept;
}  // namespace gil

// Marks a stretch of code entered from Python (a method, slot, getter, the
// module entry point): the calling thread holds the lock.
class PyEntry {
 public:
  PyEntry() noexcept;
  ~PyEntry();
  PyEntry(const PyEntry&) = delete;
  PyEntry& operator=(const PyEntry&) = delete;

 private:
  int* depth_;  // this thread's counter, found once (a thread-local look-up is a call here)
};

// Takes the interpreter lock on any thread (PyGILState_Ensure).
class Gil {
 public:
  Gil() noexcept;
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope on a thread that holds it.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
  int depth_;
};

// Marks a call from a native thread into Python. Once the interpreter has
// begun to exit no new call starts (the constructor throws Error::cancelled):
// a thread that takes the lock while the interpreter finalizes is ended by
// the interpreter itself, which native frames do not survive.
class PythonCall {
 public:
  PythonCall();
  ~PythonCall();
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;
  // True once the interpreter has begun to exit.
  static bool refused() noexcept;
};

// Sleeps until the process ends. For a thread that comes back to the
// interpreter after the exit began: the interpreter would end it by
// unwinding (pthread_exit), which native frames above it do not survive.
[[noreturn]] void park_thread() noexcept;

// Runs `fn` as a call from native code into Python (PythonCall, then the
// lock). Python code inside `fn` that gives up the lock and wants it back
// once the interpreter finalizes is unwound by the interpreter; the
// unwinding stops here and the thread parks, since the frames below (the
// runtime's coroutines and loops) would turn it into an abort.
namespace detail {
// True when the running code works for an awaited call (a twin's), whose
// callbacks run in a copy of the awaiting task's context.
bool in_awaited_call() noexcept;
// Calls `fn` (lock held) inside a fresh copy of that context.
void in_awaited_context(const std::function<void()>& fn);

template <class F>
std::invoke_result_t<F&> call_in_awaited_context(F& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    in_awaited_context([&] { fn(); });
  } else {
    std::optional<R> out;
    in_awaited_context([&] { out.emplace(fn()); });
    return R(std::move(*out));
  }
}
}  // namespace detail

template <class F>
std::invoke_result_t<F&> with_python(F&& fn) {
  PythonCall call;
  try {
    Gil gil;
    if (detail::in_awaited_call()) return detail::call_in_awaited_context(fn);
    return fn();
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

// Called at interpreter exit with the lock held: refuses new calls from
// native code into Python, then waits (lock released) up to `timeout_ms`
// for the calls under way either way (native into Python, and Python into
// native with the lock released) to end; a thread that wants the lock back
// from then on parks.
void begin_interpreter_exit(int timeout_ms) noexcept;

// Has atexit call begin_interpreter_exit for a module built on this layer,
// which holds its own copy of the exit state; without it a pool thread
// ending during finalization entered the interpreter as it went away.
void register_interpreter_exit(PyObject* owner);

// Drops one reference: at once when the lock is held, else deferred.
void release_ref(PyObject* obj) noexcept;

// An owned strong reference.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  ~Ref() {
    if (p_) release_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Ref old(std::move(*this));
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // Takes over a new reference (may be null).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed one. Needs the lock.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Takes over a new reference returned by a CPython call; null means the
  // call failed and its pending exception is thrown as PyErr.
  static Ref checked(PyObject* p);

  // A second reference to the same object. Needs the lock.
  Ref clone() const noexcept { return borrow(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (e.g. as a return value to Python).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace qv::py
