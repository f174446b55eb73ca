#include "py/frame/ref.hpp"

#include "core/error.hpp"
#include "rt/thread_role.hpp"
#include "sync/fork_lock.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::py {
namespace {

thread_local int t_depth = 0;

struct Deferred {
  // Threads without the interpreter lock queue here at any moment, a fork
  // included: a forked child must still find the lock free.
  sync::Mutex mu;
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
  try {
    std::lock_guard lock(d.mu);
    objs.swap(d.objs);
    d.pending.store(false, std::memory_order_release);
  } catch (const qv::Error&) {
    return;  // a child whose fork could not have the lock: what was queued leaks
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
std::thread::id g_exiting_thread;  // written before g_exiting is set
// Calls from native code into Python under way (PythonCall).
std::atomic<int> g_calls_in_flight{0};
// Calls from Python into native code under way with the lock released
// (GilRelease): the exit waits for them, so that their threads come back
// while the interpreter can still take them.
std::atomic<int> g_native_calls{0};
// Threads past the exit check that are taking the lock: the exit always
// lets them have it before the interpreter finalizes.
std::atomic<int> g_retaking{0};
// This thread's shares of the two counts above.
thread_local int t_python_calls = 0;
thread_local int t_native_calls = 0;

bool exit_begun_elsewhere() noexcept {
  return g_exiting.load(std::memory_order_seq_cst) && std::this_thread::get_id() != g_exiting_thread;
}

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

// Brackets every take of the lock by a thread that does not hold it. Counted
// before the check, as the exit sets its flag before it reads the count: a
// thread either parks here or is waited for.
// `ended`: a count this thread leaves as it gets here (its call is over).
class Retake {
 public:
  explicit Retake(std::atomic<int>* ended = nullptr) noexcept {
    g_retaking.fetch_add(1, std::memory_order_seq_cst);
    if (ended) ended->fetch_sub(1, std::memory_order_seq_cst);
    if (exit_begun_elsewhere()) {
      // Parked for good, this thread ends none of the calls it is inside:
      // the exit must not wait for them.
      g_calls_in_flight.fetch_sub(std::exchange(t_python_calls, 0), std::memory_order_seq_cst);
      g_native_calls.fetch_sub(std::exchange(t_native_calls, 0), std::memory_order_seq_cst);
      g_retaking.fetch_sub(1, std::memory_order_seq_cst);
      park_thread();
    }
  }
  ~Retake() { g_retaking.fetch_sub(1, std::memory_order_seq_cst); }
  Retake(const Retake&) = delete;
  Retake& operator=(const Retake&) = delete;
};

// Whether this thread holds the lock, also where no guard of ours says so.
// PyGILState_Check is outside the limited API, so it is looked up.
bool lock_held_here() noexcept {
  if (t_depth > 0) return true;
  using Fn = int (*)();
  static const Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
  return fn && fn() != 0;
}

// PyGILState_Ensure through the exit gate, unless this thread holds the lock
// already (a nested guard takes nothing, and must not park holding it).
PyGILState_STATE ensure_gated() noexcept {
  if (lock_held_here()) return PyGILState_Ensure();
  Retake gate;
  return PyGILState_Ensure();
}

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
      const PyGILState_STATE s = ensure_gated();
      PyGILState_Release(PyGILState_LOCKED);  // the kept hold
      PyGILState_Release(s);                  // the last: frees the state
    } catch (const qv::Error&) {
      // The interpreter is exiting: it ends the thread states itself.
    }
  }
};
thread_local KeptThreadState t_kept;

PyGILState_STATE ensure_kept() noexcept {
  const bool fresh = !t_kept.held && PyGILState_GetThisThreadState() == nullptr;
  const PyGILState_STATE s = ensure_gated();
  if (fresh && rt::thread_role::current() == rt::thread_role::Role::Blocking) {
    PyGILState_Ensure();  // the kept hold: the state outlives this call
    t_kept.held = true;
  }
  return s;
}
}  // namespace

void park_thread() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Gil::Gil() noexcept : state_(ensure_kept()) {
  ++t_depth;
  gil::drain();
}

Gil::~Gil() {
  --t_depth;
  // A guard unwound by the interpreter while it finalizes (see with_python)
  // no longer holds the lock: releasing it would abort.
  if (exit_begun_elsewhere() && interpreter_finalizing()) return;
  PyGILState_Release(state_);
}

GilRelease::GilRelease() noexcept : depth_(t_depth) {
  g_native_calls.fetch_add(1, std::memory_order_seq_cst);
  ++t_native_calls;
  t_depth = 0;
  saved_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  --t_native_calls;  // the gate takes it off the count
  {
    Retake gate(&g_native_calls);  // parks once the exit has begun
    PyEval_RestoreThread(saved_);
  }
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
  ++t_python_calls;
}

PythonCall::~PythonCall() {
  --t_python_calls;
  g_calls_in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

bool PythonCall::refused() noexcept { return g_exiting.load(std::memory_order_seq_cst); }

void begin_interpreter_exit(int timeout_ms) noexcept {
  g_exiting_thread = std::this_thread::get_id();
  g_exiting.store(true, std::memory_order_seq_cst);
  auto calls = [] {
    return g_calls_in_flight.load(std::memory_order_seq_cst) > 0 ||
           g_native_calls.load(std::memory_order_seq_cst) > 0;
  };
  auto retaking = [] { return g_retaking.load(std::memory_order_seq_cst) > 0; };
  if (!calls() && !retaking()) return;
  // Not a GilRelease: this thread is not one of the calls it waits for.
  PyThreadState* saved = PyEval_SaveThread();
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
  while (calls() && clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Those past the gate wait only for the lock, which is free now; one the
  // interpreter found still waiting once it finalizes would be unwound.
  const auto lock_until = clock::now() + std::chrono::milliseconds(timeout_ms);
  while (retaking() && clock::now() < lock_until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(saved);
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
  try {
    std::lock_guard lock(d.mu);
    d.objs.push_back(obj);
    d.pending.store(true, std::memory_order_release);
  } catch (const qv::Error&) {
    // As in drain: the reference leaks.
  }
}
}  // namespace

void release_ref(PyObject* obj) noexcept {
  // A thread the interpreter unwinds while it finalizes still counts the
  // lock as held, but has lost it.
  if (t_depth > 0 && !(g_exiting.load(std::memory_order_relaxed) && exit_begun_elsewhere() && interpreter_finalizing())) {
    Py_DECREF(obj);
    return;
  }
  defer_release(obj);
}

}  // namespace qv::py
