#include "py/frame/ref.hpp"

#include <atomic>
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

PyEntry::PyEntry() noexcept {
  ++t_depth;
  gil::drain();
}
PyEntry::~PyEntry() { --t_depth; }

Gil::Gil() noexcept : state_(PyGILState_Ensure()) {
  ++t_depth;
  gil::drain();
}
Gil::~Gil() {
  --t_depth;
  PyGILState_Release(state_);
}

GilRelease::GilRelease() noexcept : depth_(t_depth) {
  t_depth = 0;
  saved_ = PyEval_SaveThread();
}
GilRelease::~GilRelease() {
  PyEval_RestoreThread(saved_);
  t_depth = depth_;
  gil::drain();
}

void release_ref(PyObject* obj) noexcept {
  if (t_depth > 0) {
    Py_DECREF(obj);
    return;
  }
  Deferred& d = deferred();
  std::lock_guard lock(d.mu);
  d.objs.push_back(obj);
  d.pending.store(true, std::memory_order_release);
}

}  // namespace qv::py
