#include "py/frame/wait.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "error/error.hpp"
#include "rt/cancel.hpp"
#include "rt/runtime.hpp"

namespace qv::py {

namespace {

constexpr const char* kTooDeep = " while calling a quorvane operation";

// Native stack kept free below a nested call: enough for one more level of
// interpreter and runtime frames.
constexpr std::size_t kStackReserve = std::size_t{512} << 10;

std::atomic<long> g_pid{0};
void refresh_pid() noexcept { g_pid.store(static_cast<long>(getpid()), std::memory_order_relaxed); }

}  // namespace

long current_pid() noexcept {
  // getpid is a system call and iterators ask on every item: read it once,
  // and again in a forked child.
  static const bool hooked = (refresh_pid(), pthread_atfork(nullptr, nullptr, &refresh_pid) == 0);
  (void)hooked;
  return g_pid.load(std::memory_order_relaxed);
}

namespace {

// The interpreter's main thread (the only one that runs signal handlers),
// read again in a forked child, where the forking thread is the main one.
bool on_main_thread() {
  static std::atomic<long> read_in{0};
  static std::atomic<unsigned long> ident{0};
  const long pid = current_pid();
  if (read_in.load(std::memory_order_acquire) != pid) {
    Ref threading = Ref::checked(PyImport_ImportModule("threading"));
    Ref main = Ref::checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref id = Ref::checked(PyObject_GetAttrString(main.get(), "ident"));
    ident.store(PyLong_AsUnsignedLong(id.get()), std::memory_order_relaxed);
    if (PyErr_Occurred()) throw_pending();
    read_in.store(pid, std::memory_order_release);
  }
  return PyThread_get_thread_ident() == ident.load(std::memory_order_relaxed);
}

}  // namespace

NestedCall::NestedCall() {
  if (rt::nesting_depth() >= static_cast<std::size_t>(Py_GetRecursionLimit()) ||
      rt::stack_room() < kStackReserve) {
    throw_error(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + kTooDeep);
  }
  if (Py_EnterRecursiveCall(kTooDeep) != 0) throw_pending();
}

NestedCall::~NestedCall() { Py_LeaveRecursiveCall(); }

Interrupts::Interrupts() {
  if (const rt::CancelToken* in_scope = rt::current_stop()) stop_ = *in_scope;
  signals_ = on_main_thread();
  if (!signals_ && !stop_) return;
  check_ = [this] { return check_now(); };
}

bool Interrupts::check_now() {
  if (stop_ && stop_->is_cancelled()) {
    stopped_ = true;
    return true;
  }
  if (!signals_) return false;
  Gil gil;
  if (PyErr_CheckSignals() == 0) return false;
  raised_.emplace(PyErr::fetch());
  return true;
}

void refuse_after_fork(const char* what) {
  throw_error(PyExc_RuntimeError, std::string(what) + " was started in another process and cannot be used after fork()");
}

void Interrupts::raise_if_interrupted() {
  if (raised_) {
    PyErr e = std::move(*raised_);
    raised_.reset();
    throw e;
  }
  if (stopped_) {
    stopped_ = false;
    throw qv::Error::cancelled();
  }
}

}  // namespace qv::py
