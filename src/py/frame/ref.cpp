#include "py/frame/ref.hpp"

#include "core/error.hpp"
#include "rt/thread_role.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <vector>

namespace qv::py {
namespace {

thread_local int t_depth = 0;

struct Deferred {
  std::mutex mu;
  std::vector<PyObject*> objs;
  std::atomic<bool> pending{false};
};

Deferred& deferred() {
  static auto* d = new Deferred;  // leaked: used until the process ends
  return *d;
}

}  // namespace

namespace gil {

bool held() noexcept { return t_depth > 0; }

void drain() noexcept {
  Deferred& d = deferred();
  if (!d.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objs;
  {
    std::lock_guard lock(d.mu);
    objs.swap(d.objs);
    d.pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : objs) Py_DECREF(o);
}

}  // namespace gil

PyEntry::PyEntry() noexcept : depth_(&t_depth) {
  ++*depth_;
  gil::drain();
}
PyEntry::~PyEntry() { --*depth_; }

namespace {
std::atomic<bool> g_exiting{false};
std::atomic<int> g_calls_in_flight{0};
std::thread::id g_exiting_thread;

// A blocking-pool thread calls into Python again and again: it keeps the
// thread state the first call made (one extra hold of the interpreter's
// per-thread count) instead of making and freeing one per call, which maps
// and unmaps the interpreter's frame stack every time. The hold is given
// back when the thread ends, unless the interpreter is exiting by then.
struct KeptThreadState {
  bool held = false;
  ~KeptThreadState() {
    if (!held) return;
    try {
      PythonCall call;
      const PyGILState_STATE s = PyGILState_Ensure();
      PyGILState_Release(PyGILState_LOCKED);  // the kept hold
      PyGILState_Release(s);                  // the last: frees the state
    } catch (...) {
      // The interpreter is exiting: it ends the thread states itself.
    }
  }
};
thread_local KeptThreadState t_kept;

PyGILState_STATE ensure_kept() noexcept {
  const bool fresh = !t_kept.held && PyGILState_GetThisThreadState() == nullptr;
  const PyGILState_STATE s = PyGILState_Ensure();
  if (fresh && rt::thread_role::current() == rt::thread_role::Role::Blocking) {
    PyGILState_Ensure();  // the kept hold: the state outlives this call
    t_kept.held = true;
  }
  return s;
}
}  // namespace

Gil::Gil() noexcept : state_(ensure_kept()) {
  ++t_depth;
  gil::drain();
}
namespace {

// The interpreter's own finalizing test: public only from 3.13 on, so it is
// looked up by either name instead of linked.
bool interpreter_finalizing() noexcept {
  using Fn = int (*)();
  static const Fn fn = [] {
    void* sym = dlsym(RTLD_DEFAULT, "Py_IsFinalizing");
    if (!sym) sym = dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
    return reinterpret_cast<Fn>(sym);
  }();
  return fn && fn() != 0;
}
}  // namespace

Gil::~Gil() {
  --t_depth;
  // Once the interpreter finalizes, another thread that wants the lock back
  // (a callback returning from a sleep) is ended by the interpreter, and its
  // native frames unwind here without the lock: releasing it would abort.
  if (g_exiting.load(std::memory_order_seq_cst) && std::this_thread::get_id() != g_exiting_thread &&
      interpreter_finalizing()) {
    return;
  }
  PyGILState_Release(state_);
}

namespace {

// A thread other than the exiting one that wants the lock back once the
// interpreter exits would be ended by the interpreter in the middle of native
// frames; it waits instead for the process to end, as the interpreter's own
// daemon threads do.
void park_if_exiting() noexcept {
  if (!g_exiting.load(std::memory_order_seq_cst) || std::this_thread::get_id() == g_exiting_thread) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace

GilRelease::GilRelease() noexcept : depth_(t_depth) {
  t_depth = 0;
  saved_ = PyEval_SaveThread();
}
GilRelease::~GilRelease() {
  park_if_exiting();
  PyEval_RestoreThread(saved_);
  t_depth = depth_;
  gil::drain();
}

PythonCall::PythonCall() {
  // Counted before the check: begin_interpreter_exit sets the flag, then
  // waits for the count, so a call either sees the flag or is waited for.
  g_calls_in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (g_exiting.load(std::memory_order_seq_cst)) {
    g_calls_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    throw qv::Error::cancelled();
  }
}

PythonCall::~PythonCall() { g_calls_in_flight.fetch_sub(1, std::memory_order_seq_cst); }

bool PythonCall::refused() noexcept { return g_exiting.load(std::memory_order_seq_cst); }

void begin_interpreter_exit(int timeout_ms) noexcept {
  g_exiting_thread = std::this_thread::get_id();
  g_exiting.store(true, std::memory_order_seq_cst);
  if (g_calls_in_flight.load(std::memory_order_seq_cst) == 0) return;
  GilRelease unlocked;  // the calls under way need the lock to finish
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (g_calls_in_flight.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {
PyObject* exit_hook(PyObject*, PyObject*) {
  begin_interpreter_exit(5000);
  Py_RETURN_NONE;
}
PyMethodDef g_exit_hook = {"_at_exit", exit_hook, METH_NOARGS, "_at_exit()\n--\n\n"};
}  // namespace

void register_interpreter_exit(PyObject* owner) {
  Ref fn = Ref::checked(PyCMethod_New(&g_exit_hook, owner, nullptr, nullptr));
  Ref atexit = Ref::checked(PyImport_ImportModule("atexit"));
  Ref done = Ref::checked(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
}

namespace {
// Apart from release_ref, so that its common case saves no registers.
[[gnu::noinline]] void defer_release(PyObject* obj) noexcept {
  Deferred& d = deferred();
  std::lock_guard lock(d.mu);
  d.objs.push_back(obj);
  d.pending.store(true, std::memory_order_release);
}
}  // namespace

void release_ref(PyObject* obj) noexcept {
  if (t_depth > 0) {
    Py_DECREF(obj);
    return;
  }
  defer_release(obj);
}

}  // namespace qv::py
