// quorvane.observability. Pure in-memory methods run on the calling thread
// with the interpreter lock held; the waits (wait_changed, wait,
// await_resume) release it and cannot be interrupted: they return only when
// their event happens.
#include "py/observability.hpp"

#include <fmt/format.h>

#include "observability/instrument.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/wait.hpp"
#include "rt/runtime.hpp"

namespace qv::py {

namespace {

namespace asio = boost::asio;
namespace obs = observability;

constexpr const char* kModule = "quorvane.observability";

// Runs `op` to its end with the interpreter lock released; pending signals
// are not looked at meanwhile.
template <class T>
T wait_uninterrupted(asio::awaitable<T> op) {
  NestedCall nested;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  {
    GilRelease unlocked;
    try {
      if constexpr (std::is_void_v<T>) {
        rt::block_on(std::move(op));
        out = true;
      } else {
        out.emplace(rt::block_on(std::move(op)));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// ---------------------------------------------------------------------------
// CostTracker, default_prices

obs::PriceMap prices_from_py(PyObject* obj) {
  if (!PyDict_Check(obj)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "PyDict");
  obs::PriceMap prices;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string name = to_string(key);
    auto [in, out] = tuple2_items(value);
    const double input = to_f64(in);
    const double output = to_f64(out);
    prices[std::move(name)] = obs::ModelPrice{input, output};
  }
  return prices;
}

Ref cost_tracker_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CostTracker.__new__", {"prices"}, 1);
  auto a = sig.bind(args, kwargs);
  obs::PriceMap prices = a.convert(0, prices_from_py);
  return init_class_object(CostTrackerObject{std::make_shared<obs::CostTracker>(std::move(prices))}, type);
}

Ref cost_tracker_usd(PyObject* self) { return float_from(borrow_ref<CostTrackerObject>(self)->tracker->usd()); }

Ref cost_tracker_reset(PyObject* self) {
  borrow_ref<CostTrackerObject>(self)->tracker->reset();
  return none();
}

void set_counts(PyObject* d, std::uint64_t calls, std::uint64_t prompt, std::uint64_t completion, double usd) {
  dict_set_u64(d, "calls", calls);
  dict_set_u64(d, "prompt_tokens", prompt);
  dict_set_u64(d, "completion_tokens", completion);
  dict_set_f64(d, "usd", usd);
}

Ref cost_tracker_snapshot(PyObject* self) {
  const obs::CostSnapshot s = borrow_ref<CostTrackerObject>(self)->tracker->snapshot();
  Ref out = new_dict();
  set_counts(out.get(), s.calls, s.prompt_tokens, s.completion_tokens, s.usd);
  Ref per_model = new_dict();
  for (const auto& [name, m] : s.per_model) {
    Ref entry = new_dict();
    set_counts(entry.get(), m.calls, m.prompt_tokens, m.completion_tokens, m.usd);
    dict_set(per_model.get(), name.c_str(), std::move(entry));
  }
  dict_set(out.get(), "per_model", std::move(per_model));
  return out;
}

Ref cost_tracker_repr(PyObject* self) {
  const obs::CostSnapshot s = borrow_ref<CostTrackerObject>(self)->tracker->snapshot();
  return str_from(fmt::format("CostTracker(calls={}, usd=${:.4f})", s.calls, s.usd));
}

Ref default_prices(PyObject*) {
  Ref out = new_dict();
  for (const auto& [name, price] : obs::default_price_table()) {
    Ref pair = Ref::steal(must(PyTuple_New(2)));
    PyTuple_SetItem(pair.get(), 0, float_from(price.input_per_million).release());
    PyTuple_SetItem(pair.get(), 1, float_from(price.output_per_million).release());
    dict_set(out.get(), name.c_str(), std::move(pair));
  }
  return out;
}

constexpr const char* kCostTrackerDoc =
    "Accumulates token + USD usage across LLM calls.\n"
    "\n"
    "Subscribe it to a chat provider with the provider's `instrument` method;\n"
    "every invoked, batched or streamed call through that provider is then\n"
    "priced from `prices` (model key -> `(input, output)` USD per million\n"
    "tokens) and counted. A stream whose final event reports no usage is\n"
    "priced from an estimate: the request's token count and the text streamed.\n"
    "\n"
    "```python\n"
    "tracker = CostTracker(default_prices())\n"
    "chat.instrument(tracker)\n"
    "chat.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "print(tracker.usd(), tracker.snapshot())\n"
    "```";

constexpr const char* kDefaultPricesDoc =
    "default_prices()\n--\n\n"
    "Built-in price sheet for the major hosted-LLM endpoints (OpenAI, Anthropic,\n"
    "Gemini, Cohere, Voyage, Jina, Groq, Mistral, DeepSeek, xAI, Bedrock Titan).\n"
    "Per-million-token USD. Use as\n"
    "\n"
    "```python\n"
    "CostTracker(default_prices())\n"
    "```\n"
    "\n"
    "Override individual entries by mutating the returned dict before passing\n"
    "it to `CostTracker`. Versioned model IDs (e.g. `gpt-4o-2024-11-20`) match\n"
    "the short keys via case-insensitive longest-substring lookup at runtime.";

// ---------------------------------------------------------------------------
// Progress, ProgressObserver

Ref progress_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Progress.__new__", {"initial"}, 1);
  auto a = sig.bind(args, kwargs);
  nlohmann::json initial = py_to_json(a.raw(0));
  auto producer = std::make_shared<core::ProgressSender>(core::progress_new(std::move(initial)));
  return init_class_object(ProgressObject{std::move(producer)}, type);
}

Ref progress_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Progress.set", {"value"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<ProgressObject>(self);
  nlohmann::json value = py_to_json(a.raw(0));
  core::progress_set(*me->producer, std::move(value));
  return none();
}

Ref progress_snapshot(PyObject* self) {
  auto me = borrow_ref<ProgressObject>(self);
  return me->producer->read([](const nlohmann::json& v) { return json_to_py(v); });
}

Ref progress_observer(PyObject* self) {
  auto me = borrow_ref<ProgressObject>(self);
  ProgressObserverObject obs;
  obs.receiver.emplace(me->producer->subscribe());
  return new_class_object(std::move(obs));
}

Ref progress_observer_count(PyObject* self) {
  return uint_from(borrow_ref<ProgressObject>(self)->producer->receiver_count());
}

Ref progress_repr(PyObject* self) {
  return str_from(fmt::format("Progress(observers={})", borrow_ref<ProgressObject>(self)->producer->receiver_count()));
}

Ref observer_snapshot(PyObject* self) {
  auto me = borrow_ref<ProgressObserverObject>(self);
  std::lock_guard lk(*me->mu);
  if (!me->receiver) throw_error(PyExc_RuntimeError, "observer closed");
  return me->receiver->read([](const nlohmann::json& v) { return json_to_py(v); });
}

asio::awaitable<std::pair<bool, core::ProgressReceiver>> wait_changed_owned(core::ProgressReceiver rx) {
  bool changed = false;
  try {
    changed = co_await rx.changed();
  } catch (const qv::Error&) {
    changed = false;
  }
  co_return std::pair<bool, core::ProgressReceiver>(changed, std::move(rx));
}

Ref observer_wait_changed(PyObject* self) {
  auto me = borrow_ref<ProgressObserverObject>(self);
  std::optional<core::ProgressReceiver> lent;
  {
    std::lock_guard lk(*me->mu);
    lent.swap(me->receiver);
  }
  if (!lent) return bool_from(false);  // another thread waits on this observer
  auto [changed, rx] = wait_uninterrupted(wait_changed_owned(std::move(*lent)));
  {
    std::lock_guard lk(*me->mu);
    me->receiver.emplace(std::move(rx));
  }
  return bool_from(changed);
}

Ref observer_repr(PyObject*) { return str_from("ProgressObserver()"); }

constexpr const char* kProgressObserverDoc =
    "A watcher of one `Progress` value, made by `Progress.observer()` (it has no\n"
    "constructor). `snapshot()` reads the current value; `wait_changed()` blocks\n"
    "until the producer sets a new one.";

constexpr const char* kProgressDoc =
    "Latest-value progress observable. Several observers read the current\n"
    "state on demand; rapid intermediate writes collapse, so an observer sees\n"
    "the latest snapshot and never a queue of past values (unlike a\n"
    "multiplexed event stream, which keeps every event). Meant for\n"
    "current-state displays: progress bars, health probes, agent dashboards.\n"
    "The state is any JSON-serialisable Python value.\n"
    "\n"
    "```python\n"
    "p = Progress({\"loaders_done\": 0, \"chunks_embedded\": 0})\n"
    "obs = p.observer()\n"
    "# in another thread:\n"
    "p.set({\"loaders_done\": 5, \"chunks_embedded\": 240})\n"
    "obs.snapshot()  # {'chunks_embedded': 240, 'loaders_done': 5}\n"
    "```";

// ---------------------------------------------------------------------------
// ShutdownSignal

Ref shutdown_signal_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ShutdownSignal.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(ShutdownSignalObject{core::shutdown_signal_new()}, type);
}

Ref shutdown_signal_signal(PyObject* self) {
  core::shutdown_signal_fire(borrow_ref<ShutdownSignalObject>(self)->signal);
  return none();
}

Ref shutdown_signal_wait(PyObject* self) {
  core::ShutdownSignal s = borrow_ref<ShutdownSignalObject>(self)->signal;
  wait_uninterrupted(core::shutdown_signal_wait(std::move(s)));
  return none();
}

Ref shutdown_signal_is_signaled(PyObject* self) {
  return bool_from(core::shutdown_signal_fired(borrow_ref<ShutdownSignalObject>(self)->signal));
}

Ref shutdown_signal_repr(PyObject* self) {
  const bool fired = core::shutdown_signal_fired(borrow_ref<ShutdownSignalObject>(self)->signal);
  return str_from(fired ? "ShutdownSignal(signaled=true)" : "ShutdownSignal(signaled=false)");
}

constexpr const char* kShutdownSignalDoc =
    "Coordination primitive for graceful shutdown: a wake-all notifier plus a\n"
    "\"fired\" flag, so a waiter arriving after the signal went off resolves at\n"
    "once. One fire, many waiters, no payload (unlike `ResumeRegistry`, which\n"
    "has one waiter and one resume value per id).\n"
    "\n"
    "In production a graph executor's workers each hold the signal; the\n"
    "orchestrator fires it on Ctrl+C and every worker wakes to drain its\n"
    "in-flight work and exit.\n"
    "\n"
    "```python\n"
    "stop = ShutdownSignal()\n"
    "# each worker:\n"
    "stop.wait()    # blocks until signal() is called\n"
    "# signal handler or main loop:\n"
    "stop.signal()  # wakes every waiter; idempotent\n"
    "```";

// ---------------------------------------------------------------------------
// ResumeRegistry, ResumeFuture

Ref resume_registry_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ResumeRegistry.__new__", {}, 0);
  sig.bind(args, kwargs);
  return init_class_object(ResumeRegistryObject{std::make_shared<core::ResumeRegistry>()}, type);
}

Ref resume_registry_register(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ResumeRegistry.register", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string id = a.convert(0, to_string);
  auto me = borrow_ref<ResumeRegistryObject>(self);
  core::ResumeWaiter waiter = me->registry->register_(id);
  ResumeFutureObject future;
  future.waiter.emplace(std::move(waiter));
  return new_class_object(std::move(future));
}

Ref resume_registry_resume(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ResumeRegistry.resume", {"thread_id", "value"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string id = a.convert(0, to_string);
  auto me = borrow_ref<ResumeRegistryObject>(self);
  nlohmann::json value = py_to_json(a.raw(1));
  me->registry->resume(id, std::move(value));
  return none();
}

Ref resume_registry_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ResumeRegistry.cancel", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string id = a.convert(0, to_string);
  return bool_from(borrow_ref<ResumeRegistryObject>(self)->registry->cancel(id));
}

Ref resume_registry_pending_count(PyObject* self) {
  return uint_from(borrow_ref<ResumeRegistryObject>(self)->registry->pending_count());
}

Ref resume_registry_pending_ids(PyObject* self) {
  Ref list = new_list();
  for (const auto& id : borrow_ref<ResumeRegistryObject>(self)->registry->pending_ids())
    list_append(list.get(), str_from(id).get());
  return list;
}

Ref resume_registry_repr(PyObject* self) {
  return str_from(
      fmt::format("ResumeRegistry(pending={})", borrow_ref<ResumeRegistryObject>(self)->registry->pending_count()));
}

asio::awaitable<std::optional<nlohmann::json>> await_owned(core::ResumeWaiter waiter) {
  co_return co_await waiter.wait();
}

Ref resume_future_await(PyObject* self) {
  auto me = borrow_ref<ResumeFutureObject>(self);
  std::optional<core::ResumeWaiter> waiter;
  {
    std::lock_guard lk(*me->mu);
    waiter.swap(me->waiter);
  }
  if (!waiter) throw_error(PyExc_RuntimeError, "await_resume can only be called once");
  std::optional<nlohmann::json> value = wait_uninterrupted(await_owned(std::move(*waiter)));
  if (!value) return none();
  return json_to_py(*value);
}

Ref resume_future_repr(PyObject*) { return str_from("ResumeFuture()"); }

constexpr const char* kResumeRegistryDoc =
    "Pairs paused work with resume values signalled from outside, over\n"
    "one-shot channels. The foundation of the interrupt-and-resume pattern of\n"
    "agent graphs: an agent thread parks on a resume, and an outside event (a\n"
    "chat-app click, a webhook callback, a human approval) signals it with a\n"
    "JSON payload.\n"
    "\n"
    "Each thread id may be registered at most once at a time. `resume` without\n"
    "a pending registration is an error, so a second `resume` of one id is an\n"
    "error too (it finds no registration). `cancel` resolves the waiting side\n"
    "with `None`.\n"
    "\n"
    "```python\n"
    "from quorvane.observability import ResumeRegistry\n"
    "\n"
    "registry = ResumeRegistry()\n"
    "# agent loop:\n"
    "future = registry.register(\"thread-42\")\n"
    "value = future.await_resume()\n"
    "# web request handler:\n"
    "registry.resume(\"thread-42\", {\"approve\": True})\n"
    "# await_resume() then returns {\"approve\": True}\n"
    "```";

constexpr const char* kResumeFutureDoc =
    "Future returned by `ResumeRegistry.register`. Call\n"
    "`.await_resume()` to block until the resume value arrives;\n"
    "returns `None` on cancel or registry-side drop.";

PyMethodDef g_default_prices = function_noargs<default_prices>("default_prices", kDefaultPricesDoc);

}  // namespace

template <>
ClassDef& class_def<CostTrackerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<CostTrackerObject>("CostTracker", kModule, "(prices)", kCostTrackerDoc);
    c.slots = {slot_new<cost_tracker_new>(), slot_repr<cost_tracker_repr>()};
    c.methods = {method_noargs<cost_tracker_usd>("usd", "usd($self)\n--\n\nRunning total in USD."),
                 method_noargs<cost_tracker_reset>("reset", "reset($self)\n--\n\n"
                     "Set the running totals (calls, tokens, USD) back to zero."),
                 method_noargs<cost_tracker_snapshot>("snapshot", "snapshot($self)\n--\n\nFull snapshot as a dict.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ProgressObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ProgressObject>("Progress", kModule, "(initial)", kProgressDoc);
    c.slots = {slot_new<progress_new_py>(), slot_repr<progress_repr>()};
    c.methods = {
        method<progress_set>("set", "set($self, value)\n--\n\nOverwrite the current value."),
        method_noargs<progress_snapshot>("snapshot", "snapshot($self)\n--\n\nSnapshot the current value."),
        method_noargs<progress_observer>("observer",
                                         "observer($self)\n--\n\n"
                                         "Create a new observer. Snapshots the current value on demand;\n"
                                         "`wait_changed` blocks until the next write or returns False on\n"
                                         "channel close (all senders dropped)."),
        method_noargs<progress_observer_count>("observer_count",
                                               "observer_count($self)\n--\n\nNumber of currently active observers."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ProgressObserverObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ProgressObserverObject>("ProgressObserver", kModule, nullptr, kProgressObserverDoc);
    c.slots = {slot_repr<observer_repr>()};
    c.methods = {
        method_noargs<observer_snapshot>("snapshot",
                                         "snapshot($self)\n--\n\nSnapshot the current value without blocking."),
        method_noargs<observer_wait_changed>(
            "wait_changed",
            "wait_changed($self)\n--\n\n"
            "Block until the next change to the observed value, then\n"
            "return True. Returns False if the producer side has dropped\n"
            "(channel closed) \xe2\x80\x94 subsequent calls also return False."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ShutdownSignalObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ShutdownSignalObject>("ShutdownSignal", kModule, "()", kShutdownSignalDoc);
    c.slots = {slot_new<shutdown_signal_new_py>(), slot_repr<shutdown_signal_repr>()};
    c.methods = {
        method_noargs<shutdown_signal_signal>("signal",
                                              "signal($self)\n--\n\n"
                                              "Fire the signal \xe2\x80\x94 every current and future `wait()` resolves.\n"
                                              "Idempotent; safe to call from any thread."),
        method_noargs<shutdown_signal_wait>("wait",
                                            "wait($self)\n--\n\n"
                                            "Block until the signal fires. Returns immediately if it has\n"
                                            "already been signalled."),
        method_noargs<shutdown_signal_is_signaled>(
            "is_signaled", "is_signaled($self)\n--\n\nNon-blocking check \xe2\x80\x94 `True` once `signal()` has been called."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ResumeRegistryObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ResumeRegistryObject>("ResumeRegistry", kModule, "()", kResumeRegistryDoc);
    c.slots = {slot_new<resume_registry_new>(), slot_repr<resume_registry_repr>()};
    c.methods = {
        method<resume_registry_register>("register",
                                         "register($self, thread_id)\n--\n\n"
                                         "Register a thread expecting a resume. Returns a future\n"
                                         "(PyResumeFuture) whose `await_resume()` blocks until the\n"
                                         "resume arrives or the wait is cancelled."),
        method<resume_registry_resume>("resume",
                                       "resume($self, thread_id, value)\n--\n\n"
                                       "Deliver a resume value (any JSON-serializable object) to the\n"
                                       "thread that registered for `thread_id`. Raises if no thread\n"
                                       "is currently registered for that id."),
        method<resume_registry_cancel>("cancel",
                                       "cancel($self, thread_id)\n--\n\n"
                                       "Cancel a pending resume. Returns True if a pending entry was\n"
                                       "removed, False if no thread was registered."),
        method_noargs<resume_registry_pending_count>("pending_count",
                                                     "pending_count($self)\n--\n\nNumber of currently-pending threads."),
        method_noargs<resume_registry_pending_ids>(
            "pending_ids", "pending_ids($self)\n--\n\nSnapshot of pending thread ids \xe2\x80\x94 handy for admin UIs."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<ResumeFutureObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ResumeFutureObject>("ResumeFuture", kModule, nullptr, kResumeFutureDoc);
    c.slots = {slot_repr<resume_future_repr>()};
    c.methods = {method_noargs<resume_future_await>(
        "await_resume",
        "await_resume($self)\n--\n\n"
        "Block until the resume value arrives (returned as a Python\n"
        "object) or the wait is cancelled (returns None). May only be\n"
        "called once per future.")};
    return c;
  }();
  return d;
}

PyMethodDef* default_prices_def() { return &g_default_prices; }

std::shared_ptr<observability::CostTracker> cost_tracker_arg(PyObject* obj) {
  return borrow_ref<CostTrackerObject>(obj)->tracker;
}

void wrap_with_instrumentation(core::ChatModelPtr& inner, PyObject* tracker) {
  obs::CallbackDispatcher dispatcher;
  dispatcher.subscribe(cost_tracker_arg(tracker));
  auto sender = obs::instrument_chat_model(std::move(dispatcher));
  inner = std::make_shared<obs::InstrumentedChatModel>(inner, std::move(sender));
}

}  // namespace qv::py
