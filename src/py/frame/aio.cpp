#include "py/frame/aio.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <map>

#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "rt/task_set.hpp"

namespace qv::py {

namespace {

// ---------------------------------------------------------------------------
// Names and asyncio objects, made once with the lock held and never freed.

PyObject* name(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw_api_failure();
  return s;
}

struct Names {
  PyObject* done = name("done");
  PyObject* set_result = name("set_result");
  PyObject* set_exception = name("set_exception");
  PyObject* add_reader = name("add_reader");
  PyObject* stop = name("_stop");
  PyObject* loop = name("loop");
};

const Names& names() {
  static const Names n;
  return n;
}

// The Python side of the bridge, made once. AwaitedCall is the future every
// twin returns: asyncio's own, whose cancel() (awaited_call_cancel, native:
// a thousand tasks may be cancelled at once) also stops the native
// operation, so a cancelled task stops what it waited for. `schedule` runs an
// awaitable on a loop from another thread, `start` on the loop's own.
constexpr const char* kBridgeSource =
    "import asyncio, contextvars, weakref\n"
    "class AwaitedCall(asyncio.Future):\n"
    "    __slots__ = ('_stop',)\n"
    "AwaitedCall.__module__ = 'quorvane'\n"
    "bridges = weakref.WeakKeyDictionary()\n"
    "get_running_loop = asyncio.get_running_loop\n"
    "copy_context = contextvars.copy_context\n"
    "async def _await(a):\n"
    "    return await a\n"
    "def _coroutine(aw):\n"
    "    return aw if asyncio.iscoroutine(aw) else _await(aw)\n"
    "def schedule(aw, loop, done):\n"
    "    f = asyncio.run_coroutine_threadsafe(_coroutine(aw), loop)\n"
    "    if done is not None:\n"
    "        f.add_done_callback(done)\n"
    "    return f\n"
    "def start(aw, ctx, done):\n"
    "    t = asyncio.get_running_loop().create_task(_coroutine(aw), context=ctx.copy())\n"
    "    t.add_done_callback(done)\n"
    "    return t\n";

struct AsyncioParts {
  PyObject* awaited_call = nullptr;      // the future class
  PyObject* bridges = nullptr;           // WeakKeyDictionary: loop -> waker
  PyObject* get_running_loop = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* schedule = nullptr;
  PyObject* start = nullptr;
  PyObject* future_cancel = nullptr;     // asyncio.Future.cancel
  PyObject* future = nullptr;            // asyncio.Future, for answers there at once
};

PyObject* awaited_call_cancel(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

PyMethodDef g_awaited_call_cancel{"cancel", detail::as_cfunction(&awaited_call_cancel),
                                  METH_VARARGS | METH_KEYWORDS, "cancel($self, /, msg=None)\n--\n\n"};

const AsyncioParts& asyncio_parts() {
  static const AsyncioParts parts = [] {
    Ref code = Ref::checked(Py_CompileString(kBridgeSource, "<quorvane.aio>", Py_file_input));
    Ref globals = Ref::checked(PyDict_New());
    Ref builtins = Ref::checked(PyImport_ImportModule("builtins"));
    if (PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0) throw_pending();
    Ref done = Ref::checked(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    AsyncioParts p;
    auto take = [&](const char* key) {
      PyObject* v = PyDict_GetItemString(globals.get(), key);  // borrowed
      if (!v) throw qv::InternalFault(std::string("asyncio bridge: ") + key + " missing");
      return Ref::borrow(v).release();
    };
    p.awaited_call = take("AwaitedCall");
    p.bridges = take("bridges");
    p.get_running_loop = take("get_running_loop");
    p.copy_context = take("copy_context");
    p.schedule = take("schedule");
    p.start = take("start");
    Ref future = Ref::checked(PyObject_GetAttrString(p.awaited_call, "__base__"));
    p.future_cancel = Ref::checked(PyObject_GetAttrString(future.get(), "cancel")).release();
    p.future = Ref::borrow(future.get()).release();
    Ref cancel = Ref::checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(p.awaited_call), &g_awaited_call_cancel));
    if (PyObject_SetAttrString(p.awaited_call, "cancel", cancel.get()) < 0) throw_pending();
    return p;
  }();
  return parts;
}

// AwaitedCall.cancel: stops the native operation once, while the future is
// still pending, then cancels as asyncio's future does.
PyObject* awaited_call_cancel(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] {
    const Names& n = names();
    const Py_ssize_t given = PyTuple_Size(args);
    const Py_ssize_t named = kwargs ? PyDict_Size(kwargs) : 0;
    // Arguments asyncio's cancel refuses stop nothing: it raises below.
    const bool accepted = given + named <= 1 && (named == 0 || PyDict_GetItemString(kwargs, "msg"));
    Ref stop = accepted ? Ref::steal(PyObject_GetAttr(self, n.stop)) : Ref::borrow(Py_None);
    if (!stop) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
      PyErr_Clear();
    } else if (stop.get() != Py_None) {
      Ref done = Ref::checked(PyObject_CallMethodObjArgs(self, n.done, nullptr));
      if (done.get() != Py_True) {
        if (PyObject_SetAttr(self, n.stop, Py_None) < 0) throw_pending();
        Ref stopped = Ref::checked(PyObject_CallNoArgs(stop.get()));
      }
    }
    Ref full = Ref::checked(PyTuple_New(given + 1));
    Py_INCREF(self);
    PyTuple_SetItem(full.get(), 0, self);
    for (Py_ssize_t i = 0; i < given; ++i) {
      PyObject* item = PyTuple_GetItem(args, i);
      Py_INCREF(item);
      PyTuple_SetItem(full.get(), i + 1, item);
    }
    return Ref::checked(PyObject_Call(asyncio_parts().future_cancel, full.get(), kwargs)).release();
  });
}

// ---------------------------------------------------------------------------
// The bridge of one event loop.

struct Completion {
  std::shared_ptr<detail::Pending> pending;
  Ref future;
  std::exception_ptr error;
};

class LoopBridge {
 public:
  LoopBridge() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), pid_(current_pid()) {
    if (fd_ < 0) throw qv::InternalFault(std::string("eventfd: ") + std::strerror(errno));
  }
  // Only once no completion can reach it: a closed descriptor's number may
  // be reused meanwhile.
  ~LoopBridge() { ::close(fd_); }
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  int fd() const noexcept { return fd_; }

  // Any thread, no lock needed: queues and wakes the loop once per batch.
  void post(Completion c) {
    std::lock_guard lk(mu_);
    if (closed_) {
      // The loop is gone; its guards cannot be released without the lock.
      new std::shared_ptr<detail::Pending>(std::move(c.pending));
      return;
    }
    queue_.push_back(std::move(c));
    if (!woken_) {
      woken_ = true;
      wake();
    }
  }

  // Any thread: `job` runs on the loop's thread with the lock, in order
  // with the completions. False when the loop is gone.
  bool post_job(std::function<void()> job) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    if (!woken_) {
      woken_ = true;
      wake();
    }
    return true;
  }

  // On the loop's thread, with the lock: delivers what is queued, a bounded
  // batch per wake, so that the loop's timers and other callbacks run between
  // batches however many calls end at once; the rest wake the loop again.
  void drain() {
    if (pid_ != current_pid()) return;  // a forked child's copy: the parent's loop reads it
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    std::vector<Completion> batch;
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lk(mu_);
      take(queue_, batch);
      take(jobs_, jobs);
      if (queue_.empty() && jobs_.empty()) {
        woken_ = false;
      } else {
        wake();
      }
    }
    for (Completion& c : batch) deliver(c);
    for (auto& job : jobs) {
      try {
        job();
      } catch (...) {
        set_python_error_from_current();
        PyErr_WriteUnraisable(nullptr);
      }
    }
  }

  // The loop went away: what still comes is dropped.
  void close() {
    std::deque<Completion> left;
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      left.swap(queue_);
      jobs.swap(jobs_);
    }
    for (Completion& c : left) c.pending->kept.clear();
  }

 private:
  // Completions (or jobs) delivered per wake: each wakes a task, whose step
  // runs in the loop's next round before that round's due timers, so a batch
  // of some tens keeps a timer's lateness well under a millisecond.
  static constexpr std::size_t kBatch = 48;

  template <class T>
  static void take(std::deque<T>& from, std::vector<T>& into) {
    const std::size_t k = std::min(from.size(), kBatch);
    into.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      into.push_back(std::move(from.front()));
      from.pop_front();
    }
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }

  static void deliver(Completion& c) {
    const Names& n = names();
    Ref done = Ref::checked(PyObject_CallMethodObjArgs(c.future.get(), n.done, nullptr));
    if (done.get() != Py_True) {
      std::optional<Ref> result;
      try {
        if (c.error) {
          if (c.pending->map_error) c.pending->map_error(c.error);
          std::rethrow_exception(c.error);
        }
        result = c.pending->finish_async();
      } catch (...) {
        set_python_error_from_current();
      }
      if (result) {
        Ref r = Ref::steal(PyObject_CallMethodObjArgs(c.future.get(), n.set_result, result->get(), nullptr));
        if (!r) PyErr_WriteUnraisable(c.future.get());
      } else {
        PyErr err = PyErr::fetch();
        Ref exc = err.value();
        Ref r = Ref::steal(PyObject_CallMethodObjArgs(c.future.get(), n.set_exception, exc.get(), nullptr));
        if (!r) PyErr_WriteUnraisable(c.future.get());
      }
    }
    c.pending->kept.clear();
  }

  int fd_;
  long pid_;
  std::mutex mu_;
  std::deque<Completion> queue_;
  std::deque<std::function<void()>> jobs_;
  bool woken_ = false;
  bool closed_ = false;
};

// The object the loop calls when the eventfd is readable; it lives as long
// as its loop (a weak key of the bridges' table holds it).
struct WakerObject {
  std::shared_ptr<LoopBridge> bridge;
  ~WakerObject() {
    if (bridge) bridge->close();
  }
  WakerObject(std::shared_ptr<LoopBridge> b) : bridge(std::move(b)) {}
  WakerObject(WakerObject&&) noexcept = default;
};

}  // namespace

template <>
ClassDef& class_def<WakerObject>();

namespace {

PyObject* waker_call(PyObject* self, PyObject*, PyObject*) noexcept {
  return guard([&] {
    auto me = borrow_ref<WakerObject>(self);
    std::shared_ptr<LoopBridge> bridge = me->bridge;
    me.reset();
    bridge->drain();
    return none().release();
  });
}

// Stops one awaited call's native operation (the future's cancel calls it).
struct StopObject {
  rt::Launched launched;
};

}  // namespace

template <>
ClassDef& class_def<StopObject>();

namespace {

PyObject* stop_call(PyObject* self, PyObject*, PyObject*) noexcept {
  return guard([&] {
    borrow_ref<StopObject>(self)->launched.abort();
    return none().release();
  });
}

struct AsyncStreamObject {
  std::shared_ptr<AsyncSource> source;
};

// A stream's item that is there already: awaiting it gives the item at once,
// with no future made and no round of the loop. Most items of a stream are
// read this way, so a future each would be most of the stream's cost.
// Or the error asking for the next item met (the end is StopAsyncIteration),
// raised when awaited, as an async generator's __anext__ does.
struct ReadyItemObject {
  Ref item;
  Ref error;
};

}  // namespace

template <>
ClassDef& class_def<AsyncStreamObject>();
template <>
ClassDef& class_def<ReadyItemObject>();

namespace {

Ref async_stream_aiter(PyObject* self) {
  auto me = borrow_ref<AsyncStreamObject>(self);
  return Ref::borrow(self);
}

Ref async_stream_anext(PyObject* self) {
  try {
    PyObject* loop = running_loop();
    std::shared_ptr<AsyncSource> source = borrow_ref<AsyncStreamObject>(self)->source;
    Call next = source->next();
    if (next.is_ready()) return new_class_object(ReadyItemObject{next.run(), Ref()});
    return next.start_awaited(loop);
  } catch (...) {
    // Never raised from here: CPython 3.11's anext(stream, default) crashes
    // on an __anext__ that raises, its end included.
    set_python_error_from_current();
    PyErr err = PyErr::fetch();
    return new_class_object(ReadyItemObject{Ref(), err.value()});
  }
}

// Its own iterator: `await` takes the item from its first step.
PyObject* ready_item_await(PyObject* self) noexcept {
  Py_INCREF(self);
  return self;
}

PyObject* ready_item_next(PyObject* self) noexcept {
  const ReadyItemObject& ready = instance<ReadyItemObject>(self)->value();
  if (ready.error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(ready.error.get())), ready.error.get());
    return nullptr;
  }
  PyObject* item = ready.item.get();
  // A tuple or an exception given to PyErr_SetObject would be read as the
  // exception's arguments or as the exception itself.
  if (PyTuple_Check(item) || PyExceptionInstance_Check(item)) {
    PyObject* stop = PyObject_CallFunctionObjArgs(PyExc_StopIteration, item, nullptr);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  } else {
    PyErr_SetObject(PyExc_StopIteration, item);
  }
  return nullptr;
}

// One bridge per loop; the last one found on this thread is looked up first.
std::shared_ptr<LoopBridge> bridge_for(PyObject* loop) {
  // The last loop this thread asked for, by a weak reference: one that still
  // leads to `loop` is that very loop alive, whose table entry (and so its
  // bridge) lives as long as it does. Leaked with the thread.
  thread_local PyObject* last_loop = nullptr;
  thread_local std::weak_ptr<LoopBridge> last;
  const AsyncioParts& parts = asyncio_parts();
  if (last_loop && PyWeakref_GetObject(last_loop) == loop) {
    if (auto b = last.lock()) return b;
  }
  std::shared_ptr<LoopBridge> bridge;
  if (PyObject* w = PyObject_GetItem(parts.bridges, loop)) {
    Ref waker = Ref::steal(w);
    bridge = borrow_ref<WakerObject>(waker.get())->bridge;
  } else {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_pending();
    PyErr_Clear();
    bridge = std::make_shared<LoopBridge>();
    Ref waker = new_class_object(WakerObject{bridge});
    Ref fd = Ref::checked(PyLong_FromLong(bridge->fd()));
    Ref added = Ref::checked(PyObject_CallMethodObjArgs(loop, names().add_reader, fd.get(), waker.get(), nullptr));
    if (PyObject_SetItem(parts.bridges, loop, waker.get()) < 0) throw_pending();
  }
  if (PyObject* ref = PyWeakref_NewRef(loop, nullptr)) {
    Py_XDECREF(last_loop);
    last_loop = ref;
  } else {
    PyErr_Clear();  // a loop without weak references: asked through the table each time
  }
  last = bridge;
  return bridge;
}

// Launches the operation of `pending` for `future`, whose loop has `bridge`.
rt::Launched launch_for(std::shared_ptr<detail::Pending> pending, std::shared_ptr<LoopBridge> bridge, Ref future,
                        std::shared_ptr<const AwaitedCall> carry) {
  // The pending call outlives its operation's frame: the completion holds it.
  auto op = pending->run_async();
  // std::function wants a copyable target: the completion waits in a cell,
  // which alone is small enough to be held without an allocation of its own.
  struct Cell {
    Completion completion;
    std::shared_ptr<LoopBridge> bridge;
  };
  auto cell = std::make_shared<Cell>(Cell{Completion{std::move(pending), std::move(future), nullptr}, std::move(bridge)});
  return rt::launch(
      std::move(op),
      [cell](std::exception_ptr e) {
        cell->completion.error = e;
        cell->bridge->post(std::move(cell->completion));
      },
      std::move(carry));
}

// Node-based: the interpreter keeps pointers to the definitions.
struct TwinRegistry {
  std::map<std::pair<void*, std::string>, PyMethodDef> by_sync;
};

TwinRegistry& twins() {
  static TwinRegistry r;
  return r;
}

const char* leak(std::string s) { return (new std::string(std::move(s)))->c_str(); }

}  // namespace

template <>
ClassDef& class_def<WakerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<WakerObject>("LoopWaker", "quorvane", nullptr, "");
    c.slots = {{Py_tp_call, reinterpret_cast<void*>(&waker_call)}};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<StopObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<StopObject>("CallStop", "quorvane", nullptr, "");
    c.slots = {{Py_tp_call, reinterpret_cast<void*>(&stop_call)}};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ReadyItemObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ReadyItemObject>("ReadyItem", "quorvane", nullptr,
                                             "An async stream's next item, there already (`await` gives it).");
    c.slots = {{Py_am_await, reinterpret_cast<void*>(&ready_item_await)},
               {Py_tp_iter, reinterpret_cast<void*>(&ready_item_await)},
               {Py_tp_iternext, reinterpret_cast<void*>(&ready_item_next)}};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<AsyncStreamObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<AsyncStreamObject>("AsyncStream", "quorvane", nullptr,
                                               "An asynchronous iterator over a stream's events (`async for`).");
    c.slots = {{Py_am_aiter, reinterpret_cast<void*>(&detail::call_unary<async_stream_aiter>)},
               {Py_am_anext, reinterpret_cast<void*>(&detail::call_unary<async_stream_anext>)}};
    return c;
  }();
  return d;
}

PyObject* running_loop() {
  PyObject* loop = PyObject_CallNoArgs(asyncio_parts().get_running_loop);
  if (!loop) throw_pending();
  Py_DECREF(loop);  // the running loop is held by asyncio while it runs
  return loop;
}

namespace {

// A new AwaitedCall of `loop`. The keywords go in a dict of this thread's,
// reused (calls answered at once are made by the thousand) and emptied after
// each call, so that it keeps no loop alive.
// A future of `type` (AwaitedCall or asyncio.Future) for `loop`.
Ref new_future(PyObject* type, PyObject* loop) {
  thread_local PyObject* kwargs = nullptr;  // leaked with its thread: never seen by Python code
  static PyObject* const empty = [] {
    PyObject* t = PyTuple_New(0);
    if (!t) throw_api_failure();
    return t;
  }();
  if (!kwargs && !(kwargs = PyDict_New())) throw_pending();
  if (PyDict_SetItem(kwargs, names().loop, loop) < 0) throw_pending();
  PyObject* fut = PyObject_Call(type, empty, kwargs);
  PyDict_Clear(kwargs);
  return Ref::checked(fut);
}

Ref new_awaited_call(PyObject* loop) { return new_future(asyncio_parts().awaited_call, loop); }

}  // namespace

Ref done_future(PyObject* loop, Ref value) {
  // Nothing runs that a cancel would stop: asyncio's own future, the
  // lighter one to make and to gather.
  Ref fut = new_future(asyncio_parts().future, loop);
  Ref r = Ref::checked(PyObject_CallMethodObjArgs(fut.get(), names().set_result, value.get(), nullptr));
  return fut;
}

Call Call::wait_none(boost::asio::awaitable<void> op) {
  return wait(std::move(op), [] { return none(); });
}

Ref Call::run() {
  if (ready_) return std::move(*ready_);
  std::shared_ptr<detail::Pending> p = std::move(pending_);
  Ref out = p->run_sync();
  p->kept.clear();
  return out;
}

Ref Call::start_awaited(PyObject* loop) {
  if (ready_) return done_future(loop, std::move(*ready_));
  const AsyncioParts& parts = asyncio_parts();
  if (!rt::is_built()) {
    // Built with the lock released, as block_on_shared builds it.
    GilRelease unlocked;
    rt::context();
  }
  std::shared_ptr<LoopBridge> bridge = bridge_for(loop);
  Ref fut = new_awaited_call(loop);
  auto carry = std::make_shared<AwaitedCall>();
  carry->loop = Ref::borrow(loop);
  carry->bridge = bridge;
  carry->context = Ref::checked(PyObject_CallNoArgs(parts.copy_context));
  rt::Launched launched = launch_for(std::move(pending_), std::move(bridge), fut.clone(), std::move(carry));
  Ref stop = new_class_object(StopObject{launched});
  if (PyObject_SetAttr(fut.get(), names().stop, stop.get()) < 0) {
    launched.abort();
    throw_pending();
  }
  return fut;
}

Ref new_async_stream(std::shared_ptr<AsyncSource> source) {
  return new_class_object(AsyncStreamObject{std::move(source)});
}

void stop_async_iteration() { throw_error(PyExc_StopAsyncIteration, ""); }

std::shared_ptr<void> one_ask_at_a_time(const std::shared_ptr<bool>& waiting) {
  if (*waiting) throw_error(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
  *waiting = true;
  // Reset with the lock held: the call's guards are released with it.
  return std::shared_ptr<void>(waiting.get(), [keep = waiting](void*) { *keep = false; });
}

namespace {
thread_local bool t_in_twin = false;
}

bool in_twin() noexcept { return t_in_twin; }

namespace detail {

TwinScope::TwinScope() noexcept : saved_(t_in_twin) { t_in_twin = true; }
TwinScope::~TwinScope() { t_in_twin = saved_; }

PyMethodDef make_twin(const char* name, const char* doc, PyCFunctionWithKeywords fn, int flags, bool stream) {
  std::string sync_name = name;
  std::string twin_name = "a" + sync_name;
  std::string text = doc ? doc : "";
  std::string note =
      stream ? "Async-iterator twin of `" + sync_name +
                   "`: the same parameters and errors; `async for` gives the same events in the same order.\n\n"
             : "Awaitable twin of `" + sync_name +
                   "`: the same parameters, result and errors; awaited on the running event loop.\n\n";
  std::string out;
  const std::string sig_end = "\n--\n\n";
  std::size_t at = text.find(sig_end);
  if (text.rfind(sync_name + "(", 0) == 0 && at != std::string::npos) {
    out = "a" + text.substr(0, at + sig_end.size()) + note + text.substr(at + sig_end.size());
  } else {
    out = note + text;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {leak(std::move(twin_name)), as_cfunction(fn), flags, leak(std::move(out))};
}

void refuse_arguments(PyObject* self, const char* name, PyObject* args, PyObject* kwargs) {
  const bool keywords = kwargs && PyDict_Check(kwargs) && PyDict_Size(kwargs) > 0;
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (!keywords && given == 0) return;
  Ref qualname = Ref::checked(PyType_GetQualName(Py_TYPE(self)));
  const std::string called = to_string(qualname.get()) + "." + name + "()";
  if (keywords) throw_error(PyExc_TypeError, called + " takes no keyword arguments");
  throw_error(PyExc_TypeError, called + " takes no arguments (" + std::to_string(given) + " given)");
}

void register_twin(PyCFunction sync, PyMethodDef twin) {
  twins().by_sync.emplace(std::make_pair(reinterpret_cast<void*>(sync), std::string(twin.ml_name + 1)), twin);
}

}  // namespace detail

const PyMethodDef* twin_of(const PyMethodDef& def) {
  auto& map = twins().by_sync;
  auto it = map.find(std::make_pair(reinterpret_cast<void*>(def.ml_meth), std::string(def.ml_name ? def.ml_name : "")));
  return it == map.end() ? nullptr : &it->second;
}

std::vector<PyMethodDef> with_twins(const std::vector<PyMethodDef>& defs) {
  std::vector<PyMethodDef> out;
  bool any = false;
  for (const PyMethodDef& d : defs) {
    if (!d.ml_name) continue;
    out.push_back(d);
    if (const PyMethodDef* t = twin_of(d)) {
      out.push_back(*t);
      any = true;
    }
  }
  if (!any) return {};
  return out;
}

namespace {

struct LoopDoneObject {
  std::function<void(PyObject*)> done;
};

}  // namespace

template <>
ClassDef& class_def<LoopDoneObject>();

namespace {

PyObject* loop_done_call(PyObject* self, PyObject* args, PyObject*) noexcept {
  return guard([&] {
    PyObject* future = PyTuple_GetItem(args, 0);
    if (!future) throw_pending();
    std::function<void(PyObject*)> done = std::move(borrow_mut<LoopDoneObject>(self)->done);
    if (done) done(future);
    return none().release();
  });
}

struct ContextCell {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

PyObject* context_trampoline(PyObject* self, PyObject*) noexcept {
  auto* cell = static_cast<ContextCell*>(PyCapsule_GetPointer(self, nullptr));
  try {
    (*cell->fn)();
  } catch (abi::__forced_unwind&) {
    park_thread();
  } catch (...) {
    cell->error = std::current_exception();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_context_trampoline{"run", &context_trampoline, METH_NOARGS, nullptr};

}  // namespace

template <>
ClassDef& class_def<LoopDoneObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<LoopDoneObject>("LoopDone", "quorvane", nullptr, "");
    c.slots = {{Py_tp_call, reinterpret_cast<void*>(&loop_done_call)}};
    return c;
  }();
  return d;
}

namespace detail {

bool is_awaitable(PyObject* obj) {
  // The usual results: the failed attribute lookup below costs more than the
  // call that made them.
  if (obj == Py_None || PyDict_CheckExact(obj) || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) ||
      PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj))
    return false;
  Ref attr = Ref::steal(PyObject_GetAttrString(obj, "__await__"));
  if (attr) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
  PyErr_Clear();
  return false;
}

Ref schedule_on_loop(PyObject* loop, PyObject* awaitable, std::function<void(PyObject* future)> done) {
  PyObject* schedule = asyncio_parts().schedule;
  Ref callback = new_class_object(LoopDoneObject{std::move(done)});
  return Ref::checked(PyObject_CallFunctionObjArgs(schedule, awaitable, loop, callback.get(), nullptr));
}

bool is_coroutine_function(PyObject* func) {
  static PyObject* test = [] {
    Ref inspect = Ref::checked(PyImport_ImportModule("inspect"));
    return Ref::checked(PyObject_GetAttrString(inspect.get(), "iscoroutinefunction")).release();
  }();
  Ref r = Ref::checked(PyObject_CallFunctionObjArgs(test, func, nullptr));
  return r.get() == Py_True;
}

bool post_to_loop(const AwaitedCall& call, std::function<void()> job) {
  auto bridge = std::static_pointer_cast<LoopBridge>(call.bridge);
  return bridge && bridge->post_job(std::move(job));
}

Ref start_task(PyObject* awaitable, PyObject* context, std::function<void(PyObject* task)> done) {
  PyObject* start = asyncio_parts().start;
  Ref callback = new_class_object(LoopDoneObject{std::move(done)});
  return Ref::checked(PyObject_CallFunctionObjArgs(start, awaitable, context, callback.get(), nullptr));
}

void cancel_scheduled(Ref future) {
  if (!future) return;
  auto shared = std::make_shared<Ref>(std::move(future));
  auto job = [shared] {
    Ref r = Ref::steal(PyObject_CallMethod(shared->get(), "cancel", nullptr));
    if (!r) PyErr_Clear();
    *shared = Ref();
  };
  auto op = call_python_on_pool(std::move(job));
  rt::spawn(std::move(op));
}

Ref schedule_on_loop(PyObject* loop, PyObject* awaitable) {
  return Ref::checked(PyObject_CallFunctionObjArgs(asyncio_parts().schedule, awaitable, loop, Py_None, nullptr));
}

}  // namespace detail

namespace {
void run_in_context(PyObject* context, const std::function<void()>& fn);
}

namespace detail {
bool in_awaited_call() noexcept {
  const AwaitedCall* call = awaited_call();
  return call && call->context;
}
void in_awaited_context(const std::function<void()>& fn) { run_in_context(awaited_call()->context.get(), fn); }
}  // namespace detail

namespace {
void run_in_context(PyObject* context, const std::function<void()>& fn) {
  ContextCell cell{&fn, nullptr};
  static PyObject* copy_name = name("copy");
  static PyObject* run_name = name("run");
  Ref capsule = Ref::checked(PyCapsule_New(&cell, nullptr, nullptr));
  Ref call = Ref::checked(PyCFunction_New(&g_context_trampoline, capsule.get()));
  Ref copy = Ref::checked(PyObject_CallMethodObjArgs(context, copy_name, nullptr));
  Ref done = Ref::checked(PyObject_CallMethodObjArgs(copy.get(), run_name, call.get(), nullptr));
  if (cell.error) std::rethrow_exception(cell.error);
}
}  // namespace

}  // namespace qv::py
