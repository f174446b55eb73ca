// Guards of a Python call that waits for the runtime: how deep calls nest,
// and the signals that arrive meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "py/frame/error.hpp"
#include "rt/cancel.hpp"

namespace qv::py {

// One nested call through the module, counted against the interpreter's
// recursion limit on this thread, against it across threads (work a nested
// call hands on counts at its caller's level) and against the native stack
// left: too deep raises RecursionError. Needs the lock.
class NestedCall {
 public:
  NestedCall();
  ~NestedCall();
  NestedCall(const NestedCall&) = delete;
  NestedCall& operator=(const NestedCall&) = delete;
};

// Signals seen while a call waits with the lock released. Only the main
// thread runs signal handlers, so only there the wait checks for them
// (taking the lock briefly); a handler that raises (KeyboardInterrupt)
// cancels the operation. A call made inside a callback that runs for an
// operation (rt::StopScope) is also cancelled once that operation stops,
// on any thread. Made with the lock held.
class Interrupts {
 public:
  Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // What block_on asks while it waits; null when nothing can interrupt.
  const std::function<bool()>* check() const noexcept { return check_ ? &check_ : nullptr; }
  bool interrupted() const noexcept { return raised_.has_value() || stopped_; }
  // Raises what the signal handler raised, if it did, or Error::cancelled()
  // when the enclosing operation stopped. Needs the lock.
  void raise_if_interrupted();

 private:
  bool check_now();

  // Holds `this` alone: small enough to be kept without an allocation.
  std::function<bool()> check_;
  std::optional<rt::CancelToken> stop_;
  std::optional<PyErr> raised_;
  bool signals_ = false;
  bool stopped_ = false;
};

long current_pid() noexcept;
// RuntimeError "<what> was started in another process and cannot be used after fork()".
[[noreturn]] void refuse_after_fork(const char* what);

// Native state that the creating process's threads serve (runtime tasks,
// locks they may hold). In a forked child those threads do not exist: the
// state can be neither used nor released there, so `here` refuses at once
// and the child leaks it rather than wait on a lock nobody will free.
template <class T>
class ProcessBound {
 public:
  explicit ProcessBound(std::shared_ptr<T> p) : p_(std::move(p)), pid_(current_pid()) {}
  ProcessBound(ProcessBound&&) noexcept = default;
  ProcessBound& operator=(ProcessBound&&) noexcept = default;
  ~ProcessBound() {
    if (p_ && pid_ != current_pid()) new std::shared_ptr<T>(std::move(p_));
  }
  // The state, or RuntimeError in another process than the creating one.
  std::shared_ptr<T> here(const char* what) const {
    if (pid_ != current_pid()) refuse_after_fork(what);
    return p_;
  }
  // The same without a new owner, for a caller whose object keeps the
  // state and stays borrowed while it uses it.
  T& here_ref(const char* what) const {
    if (pid_ != current_pid()) refuse_after_fork(what);
    return *p_;
  }

 private:
  std::shared_ptr<T> p_;
  long pid_;
};

}  // namespace qv::py
