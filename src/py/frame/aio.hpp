// Methods that wait, and their awaitable twins. A waiting method's body reads
// its arguments and returns a Call: the native operation and how its result
// becomes Python. The sync method runs the Call with the lock released; its
// twin (the same name with an "a" in front) hands it to the runtime and
// returns an asyncio future of the running loop, completed on that loop's
// thread. Runtime threads never take the lock for it: completions queue on
// the loop's bridge, which one eventfd wakes, and many are delivered per wake.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "py/frame/func.hpp"
#include "py/frame/pytool.hpp"
#include "py/runtime.hpp"
#include "rt/oneshot.hpp"

namespace qv::py {

namespace detail {

// The operation of one call and its conversion, typed away.
class Pending {
 public:
  virtual ~Pending() = default;
  // Waits with the lock released, then converts (lock held).
  virtual Ref run_sync() = 0;
  // Runs the operation on the runtime, keeping its result.
  virtual boost::asio::awaitable<void> run_async() = 0;
  // Converts the kept result; the lock is held.
  virtual Ref finish_async() = 0;

  // Guards kept until the call has ended (borrows, references); released
  // with the lock.
  std::vector<std::shared_ptr<void>> kept;
  // Maps the operation's failure with the lock held (rethrows it as another
  // exception, or returns to let it go as it is).
  std::function<void(const std::exception_ptr&)> map_error;

 protected:
  template <class F>
  decltype(auto) mapped(F&& f) {
    try {
      return f();
    } catch (...) {
      if (map_error) map_error(std::current_exception());
      throw;
    }
  }
};

template <class T, class F>
class TypedPending final : public Pending {
 public:
  TypedPending(boost::asio::awaitable<T> op, F finish) : op_(std::move(op)), finish_(std::move(finish)) {}

  Ref run_sync() override {
    if constexpr (std::is_void_v<T>) {
      mapped([&] { block_on_shared(std::move(op_)); });
      return finish_();
    } else {
      T out = mapped([&] { return block_on_shared(std::move(op_)); });
      return finish_(out);
    }
  }

  boost::asio::awaitable<void> run_async() override {
    // The operation's frame goes as it ends, before its result is converted.
    auto op = std::move(op_);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      T out = co_await std::move(op);
      value_.emplace(std::move(out));
    }
  }

  Ref finish_async() override {
    if constexpr (std::is_void_v<T>) {
      return finish_();
    } else {
      return finish_(*value_);
    }
  }

 private:
  boost::asio::awaitable<T> op_;
  F finish_;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value_;
};

}  // namespace detail

// What a waiting method does once its arguments are read.
class Call {
 public:
  // Answered without waiting.
  static Call ready(Ref value) {
    Call c;
    c.ready_ = std::move(value);
    return c;
  }
  // `op` runs on the runtime; `finish(T&)` (or `finish()` for void) turns
  // its result into Python with the lock held.
  template <class T, class F>
  static Call wait(boost::asio::awaitable<T> op, F finish) {
    Call c;
    c.pending_ = std::make_shared<detail::TypedPending<T, F>>(std::move(op), std::move(finish));
    return c;
  }
  // `op`'s result converted by `finish`, a plain function of T.
  template <class T>
  static Call wait(boost::asio::awaitable<T> op, Ref (*finish)(const T&)) {
    return wait(std::move(op), [finish](T& v) { return finish(v); });
  }
  // None once `op` ends.
  static Call wait_none(boost::asio::awaitable<void> op);

  // Keeps `guard` (a borrow of the called object, say) until the call has
  // ended, so that what held while the sync method waited holds for the twin.
  template <class G>
  Call& keep(G guard) & {
    if (pending_) pending_->kept.push_back(std::make_shared<G>(std::move(guard)));
    return *this;
  }
  template <class G>
  Call&& keep(G guard) && {
    keep(std::move(guard));
    return std::move(*this);
  }

  // `map(error)` runs with the lock held when the operation fails: it may
  // throw the Python exception the failure stands for; returning lets the
  // failure go on unchanged.
  template <class M>
  Call& on_error(M map) & {
    if (pending_) pending_->map_error = std::move(map);
    return *this;
  }
  template <class M>
  Call&& on_error(M map) && {
    on_error(std::move(map));
    return std::move(*this);
  }

  // Answered without waiting (run() then gives the answer at once).
  bool is_ready() const noexcept { return ready_.has_value(); }
  // The sync method: waits with the lock released.
  Ref run();
  // The twin: a future of the running loop `loop`, or one already done.
  Ref start_awaited(PyObject* loop);

 private:
  std::optional<Ref> ready_;
  std::shared_ptr<detail::Pending> pending_;
};

// True inside a twin's body (see detail::TwinScope).
bool in_twin() noexcept;

// The running event loop (borrowed from asyncio's record), or RuntimeError
// "no running event loop" as asyncio itself raises it.
PyObject* running_loop();

// A future of `loop` completed with `value`.
Ref done_future(PyObject* loop, Ref value);

// A source of items for an async iterator: next() (lock held) returns a Call
// whose result is the next item, or which raises StopAsyncIteration at the end.
class AsyncSource {
 public:
  virtual ~AsyncSource() = default;
  virtual Call next() = 0;
};

// An async iterator over `source` (`async for`); each __anext__ is one Call.
Ref new_async_stream(std::shared_ptr<AsyncSource> source);

// The StopAsyncIteration a source's last Call raises.
[[noreturn]] void stop_async_iteration();

// RuntimeError when a source is asked for its next item while the last ask
// still waits; else marks it waiting until the returned guard goes.
std::shared_ptr<void> one_ask_at_a_time(const std::shared_ptr<bool>& waiting);

// The source of a stream fed into a channel: `Slot` has a mutex `mu` and an
// optional receiver `receiver`; `convert(slot, item)` (lock held) turns an
// item into Python, or ends the stream when the item is nullopt (and then
// raises StopAsyncIteration). An item already queued is taken at once.
template <class Slot, class Item, class Convert>
class ChannelSource final : public AsyncSource {
 public:
  ChannelSource(std::shared_ptr<Slot> slot, Convert convert) : slot_(std::move(slot)), convert_(std::move(convert)) {}

  Call next() override {
    auto guard = one_ask_at_a_time(waiting_);
    std::optional<Item> item;
    bool ended = false;
    {
      std::lock_guard lk(slot_->mu);
      if (!slot_->receiver) stop_async_iteration();
      item = slot_->receiver->try_recv();
      // Drained: the end is known without a wait.
      ended = !item && slot_->receiver->is_finished();
    }
    if (item || ended) return Call::ready(convert_(*slot_, item));
    auto op = receive(slot_);
    auto slot = slot_;
    auto convert = convert_;
    return Call::wait(std::move(op), [slot, convert](std::optional<Item>& got) mutable { return convert(*slot, got); })
        .keep(std::move(guard));
  }

 private:
  // One ask at a time (above), so the receiver has one reader.
  static boost::asio::awaitable<std::optional<Item>> receive(std::shared_ptr<Slot> slot) {
    auto recv = slot->receiver->recv();
    co_return co_await std::move(recv);
  }

  std::shared_ptr<Slot> slot_;
  Convert convert_;
  std::shared_ptr<bool> waiting_ = std::make_shared<bool>(false);
};

template <class Item, class Slot, class Convert>
std::shared_ptr<AsyncSource> channel_source(std::shared_ptr<Slot> slot, Convert convert) {
  return std::make_shared<ChannelSource<Slot, Item, Convert>>(std::move(slot), std::move(convert));
}

// How a stream method was called: the sync method returns a blocking
// iterator, its twin an async one.
enum class StreamMode { Sync, Async };

namespace detail {

// The twin's definition of a sync method, made once per method.
PyMethodDef make_twin(const char* name, const char* doc, PyCFunctionWithKeywords fn, int flags, bool stream = false);
// Records `twin` as the awaitable twin of the method whose body is `sync`;
// the class and module builders add it after the sync method.
void register_twin(PyCFunction sync, PyMethodDef twin);

template <auto Body>
PyObject* call_waiting(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] { return Body(self, args, kwargs).run().release(); });
}

// Set while a twin's body runs, for the few bodies whose sync form does its
// work right there and whose twin must not (a Python callable run on the
// caller's thread would run on the event loop's).
class TwinScope {
 public:
  TwinScope() noexcept;
  ~TwinScope();
  TwinScope(const TwinScope&) = delete;
  TwinScope& operator=(const TwinScope&) = delete;

 private:
  bool saved_;
};

template <auto Body>
PyObject* call_twin(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] {
    PyObject* loop = running_loop();
    TwinScope twin;
    return Body(self, args, kwargs).start_awaited(loop).release();
  });
}


template <auto Body>
PyMethodDef waiting_def(const char* name, const char* doc, int flags) {
  PyMethodDef sync{name, as_cfunction(&call_waiting<Body>), flags, doc};
  register_twin(sync.ml_meth, make_twin(name, doc, &call_twin<Body>, flags));
  return sync;
}

template <auto Body>
PyObject* call_stream(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] { return Body(self, args, kwargs, StreamMode::Sync).release(); });
}

template <auto Body>
PyObject* call_stream_twin(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] {
    running_loop();
    return Body(self, args, kwargs, StreamMode::Async).release();
  });
}

}  // namespace detail

// A method that returns a stream: `Ref body(self, args, kwargs, StreamMode)`;
// its twin "a<name>" returns the async iterator.
template <auto Body>
PyMethodDef streaming(const char* name, const char* doc) {
  const int flags = METH_VARARGS | METH_KEYWORDS;
  PyMethodDef sync{name, detail::as_cfunction(&detail::call_stream<Body>), flags, doc};
  detail::register_twin(sync.ml_meth, detail::make_twin(name, doc, &detail::call_stream_twin<Body>, flags, true));
  return sync;
}

// A method (or module function) that waits: `Call body(self, args, kwargs)`.
// Declares its twin "a<name>" as well, with the same text signature.
template <auto Body>
PyMethodDef waiting(const char* name, const char* doc) {
  return detail::waiting_def<Body>(name, doc, METH_VARARGS | METH_KEYWORDS);
}
template <auto Body>
PyMethodDef waiting_static(const char* name, const char* doc) {
  return detail::waiting_def<Body>(name, doc, METH_VARARGS | METH_KEYWORDS | METH_STATIC);
}

namespace detail {

// A Python call's result that is an awaitable, in an awaited call: run as a
// task of the caller's loop; `done` (lock held, on the loop's thread) gets
// its concurrent future once it has finished. The returned future cancels it.
Ref schedule_on_loop(PyObject* loop, PyObject* awaitable, std::function<void(PyObject* future)> done);
// The same, for a caller that waits for the returned concurrent future itself.
Ref schedule_on_loop(PyObject* loop, PyObject* awaitable);
// Whether `obj` has __await__ (the usual plain results answer at once); an
// error of the lookup other than AttributeError is raised.
bool is_awaitable(PyObject* obj);
// Cancels the scheduled task of `future` from a pool thread.
void cancel_scheduled(Ref future);
// Whether `func` is a coroutine function (inspect's test). Needs the lock.
bool is_coroutine_function(PyObject* func);
// Runs `job` (lock held) on the loop thread of `call`; false when its loop is gone.
bool post_to_loop(const AwaitedCall& call, std::function<void()> job);
// On a loop's thread: `awaitable` as a task of that loop in a copy of
// `context`; `done` gets the task once it has finished.
Ref start_task(PyObject* awaitable, PyObject* context, std::function<void(PyObject* task)> done);

template <class R>
struct Settled {
  std::optional<R> now;
  std::optional<rt::OneshotReceiver<std::variant<R, std::exception_ptr>>> later;
  Ref task;  // the loop's future, while later
};

}  // namespace detail

// Calls `call` as call_python does and converts its result with `convert`,
// which takes a getter of the result: the getter throws what the call (or
// its awaitable) raised, so that `convert` maps failures as it maps its own.
// An awaitable result is awaited on the awaiting caller's loop in an awaited
// call, holding no thread (convert then runs on that loop's thread, lock
// held); elsewhere await_if_awaitable runs it.
template <class R, class Call, class Convert>
boost::asio::awaitable<R> call_python_settled(Call call, Convert convert) {
  auto job = [call = std::move(call), convert]() mutable -> detail::Settled<R> {
    detail::Settled<R> out;
    std::exception_ptr failed;
    Ref result;
    try {
      result = call();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failed = std::current_exception();
    }
    const AwaitedCall* awaited = awaited_call();
    if (!failed && awaited && awaited->loop && detail::is_awaitable(result.get())) {
      auto [tx, rx] = rt::oneshot<std::variant<R, std::exception_ptr>>();
      auto sender = std::make_shared<decltype(tx)>(std::move(tx));
      out.task = detail::schedule_on_loop(awaited->loop.get(), result.get(), [sender, convert](PyObject* future) mutable {
        try {
          R value = convert([&]() -> Ref { return Ref::checked(PyObject_CallMethod(future, "result", nullptr)); });
          sender->send(std::move(value));
        } catch (...) {
          sender->send(std::current_exception());
        }
      });
      out.later.emplace(std::move(rx));
      return out;
    }
    out.now.emplace(convert([&]() -> Ref {
      if (failed) std::rethrow_exception(failed);
      return await_if_awaitable(std::move(result));
    }));
    return out;
  };
  auto first = call_python(std::move(job));
  detail::Settled<R> settled = co_await std::move(first);
  if (settled.now) co_return std::move(*settled.now);
  std::optional<std::variant<R, std::exception_ptr>> got;
  try {
    auto wait = settled.later->recv();
    got = co_await std::move(wait);
  } catch (...) {
    detail::cancel_scheduled(std::move(settled.task));
    throw;
  }
  if (!got) throw qv::Error::cancelled();
  if (auto* e = std::get_if<std::exception_ptr>(&*got)) std::rethrow_exception(*e);
  co_return std::move(std::get<R>(*got));
}

// As call_python_settled, for a callable known to return an awaitable (a
// coroutine function): in an awaited call it is called on the caller's loop
// thread, which runs its awaitable as a task, so no other thread takes part;
// elsewhere as call_python_settled.
template <class R, class Call, class Convert>
boost::asio::awaitable<R> call_coroutine_function(Call call, Convert convert) {
  std::shared_ptr<const rt::Carried> carried = rt::carried();
  const auto* awaited = dynamic_cast<const AwaitedCall*>(carried.get());
  if (!awaited || !awaited->bridge) {
    auto op = call_python_settled<R>(std::move(call), std::move(convert));
    co_return co_await std::move(op);
  }
  using Outcome = std::variant<R, std::exception_ptr>;
  auto [tx, rx] = rt::oneshot<Outcome>();
  auto sender = std::make_shared<rt::OneshotSender<Outcome>>(std::move(tx));
  auto task = std::make_shared<Ref>();
  auto job = [call = std::move(call), convert, sender, task, carried]() mutable {
    auto fail = [&](std::exception_ptr e) {
      try {
        R value = convert([&]() -> Ref { std::rethrow_exception(e); });
        sender->send(std::move(value));
      } catch (...) {
        sender->send(std::current_exception());
      }
    };
    try {
      Ref aw = call();
      if (!detail::is_awaitable(aw.get())) {
        R value = convert([&]() -> Ref { return std::move(aw); });
        sender->send(std::move(value));
        return;
      }
      const auto* here = static_cast<const AwaitedCall*>(carried.get());
      *task = detail::start_task(aw.get(), here->context.get(), [sender, convert](PyObject* t) mutable {
        try {
          R value = convert([&]() -> Ref { return Ref::checked(PyObject_CallMethod(t, "result", nullptr)); });
          sender->send(std::move(value));
        } catch (...) {
          sender->send(std::current_exception());
        }
      });
    } catch (...) {
      fail(std::current_exception());
    }
  };
  if (!detail::post_to_loop(*awaited, std::move(job))) throw qv::Error::cancelled();
  std::optional<Outcome> got;
  try {
    auto wait = rx.recv();
    got = co_await std::move(wait);
  } catch (...) {
    // Stopped: the task goes too, on its loop's thread.
    auto stop = [task] {
      if (*task) {
        Ref r = Ref::steal(PyObject_CallMethod(task->get(), "cancel", nullptr));
        if (!r) PyErr_Clear();
      }
    };
    detail::post_to_loop(*awaited, std::move(stop));
    throw;
  }
  if (!got) throw qv::Error::cancelled();
  if (auto* e = std::get_if<std::exception_ptr>(&*got)) std::rethrow_exception(*e);
  co_return std::move(std::get<R>(*got));
}

// ---------------------------------------------------------------------------
// CPU work of a waiting method, which grows with its input.

// Runs `fn` with the interpreter lock released, rethrowing once it is held again.
template <class F>
auto run_released(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  {
    GilRelease unlocked;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.emplace(true);
      } else {
        out.emplace(fn());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// `fn`'s result through `finish` (or `finish()` when fn returns nothing):
// computed right here with the lock released when `at_once` (small input,
// not worth a thread hop for a twin), else as a blocking job.
template <class F, class Finish>
Call cpu_call(bool at_once, F fn, Finish finish) {
  using R = std::invoke_result_t<F&>;
  if (at_once) {
    if constexpr (std::is_void_v<R>) {
      run_released(fn);
      return Call::ready(finish());
    } else {
      R out = run_released(fn);
      return Call::ready(finish(out));
    }
  }
  // A blocking job: on the thread waiting for the sync method, on the pool
  // for a twin.
  return Call::wait(rt::blocking(std::move(fn)), std::move(finish));
}

// ---------------------------------------------------------------------------
// Waiting methods without parameters: `Call body(self)`. The interpreter
// refuses any argument to the method; the twin refuses them with the same
// words, naming the method.

namespace detail {

// Raises the TypeError the interpreter raises for an argument given to the
// method `name` of self's class, which takes none.
void refuse_arguments(PyObject* self, const char* name, PyObject* args, PyObject* kwargs);

template <auto Body>
inline const char* noargs_name = nullptr;

template <auto Body>
PyObject* call_waiting_noargs(PyObject* self, PyObject*) noexcept {
  return guard([&] { return Body(self).run().release(); });
}

template <auto Body>
PyObject* call_twin_noargs(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] {
    refuse_arguments(self, noargs_name<Body>, args, kwargs);
    PyObject* loop = running_loop();
    return Body(self).start_awaited(loop).release();
  });
}

}  // namespace detail

template <auto Body>
PyMethodDef waiting_noargs(const char* name, const char* doc) {
  detail::noargs_name<Body> = name;
  PyMethodDef sync{name, &detail::call_waiting_noargs<Body>, METH_NOARGS, doc};
  detail::register_twin(sync.ml_meth,
                        detail::make_twin(name, doc, &detail::call_twin_noargs<Body>, METH_VARARGS | METH_KEYWORDS));
  return sync;
}

// The twins registered for `defs`, each after its sync method, for the class
// and module builders. Empty when none has a twin.
std::vector<PyMethodDef> with_twins(const std::vector<PyMethodDef>& defs);
// The twin of one function, or null.
const PyMethodDef* twin_of(const PyMethodDef& def);

// ---------------------------------------------------------------------------
// For Call::on_error: a qv::Error of the operation is raised as `type` (a
// built-in exception type) with its display text, as a sync method's
// `catch (const qv::Error&)` around its wait did; other failures go on.

inline std::function<void(const std::exception_ptr&)> raise_errors_as(PyObject* type) {
  return [type](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const qv::Error& err) {
      throw_error(type, err.display());
    } catch (...) {
    }
  };
}

}  // namespace qv::py
