// quorvane.agents' stream fan-out and fan-in: one chat stream read by many
// subscribers (broadcast_chat_stream, BroadcastHandle, BroadcastSubscriber)
// and many models' streams read as one (multiplex_chat_streams,
// MultiplexStream). The iterators wait with the interpreter lock released.
#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/stream_broadcast.hpp"
#include "core/stream_multiplex.hpp"
#include "py/agents.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/func.hpp"
#include "py/model_arg.hpp"
#include "py/runtime.hpp"
#include "py/stream_recv.hpp"
#include "rt/channel.hpp"
#include "text/unicode.hpp"

namespace qv::py {

// A subscriber reads the broadcast ring itself: no task and no queue between
// the ring and its Python thread, so a reader that keeps up takes event after
// event without releasing the interpreter lock.
struct BroadcastSubscriberSlot : ReaderSlot<rt::BroadcastReceiver<core::BroadcastItem>> {};
struct MultiplexSlot : ReaderSlot<rt::Receiver<core::MultiplexItem>> {};

// Each event's dict, made once by the first subscriber to read it; every
// subscriber is handed its own copy (the strs are shared), so 64 readers
// cost one str and one dict build per event, not 64. Keyed by the event's
// place in the ring; touched only with the interpreter lock held.
struct BroadcastEventDicts {
  // A subscriber further behind the first reader than this builds its own.
  static constexpr std::uint64_t kMaxKept = 65'536;
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  explicit BroadcastEventDicts(std::uint64_t capacity)
      : mask(std::bit_ceil(std::clamp<std::uint64_t>(capacity, 1, kMaxKept)) - 1), pos(mask + 1, kNone),
        dicts(mask + 1) {}

  // Borrowed; null when not made yet (or no longer kept).
  PyObject* find(std::uint64_t at) const noexcept {
    const std::size_t i = at & mask;
    return pos[i] == at ? dicts[i].get() : nullptr;
  }
  void keep(std::uint64_t at, Ref dict) {
    const std::size_t i = at & mask;
    pos[i] = at;
    dicts[i] = std::move(dict);
  }

  std::uint64_t mask;
  std::vector<std::uint64_t> pos;
  std::vector<Ref> dicts;
};

namespace {

namespace asio = boost::asio;

constexpr const char* kModule = "quorvane.agents";
constexpr std::uint64_t kMaxBroadcastCapacity = 1'048'576;

// The next read of `slot`'s receiver: `now` gives what is there already
// (nullopt: nothing yet), taken without releasing the interpreter lock, so a
// reader that keeps up costs no thread hand-off per item; else `wait` is
// driven with the lock released. An end (`is_end`), also an interrupted
// wait's, empties the slot for good.
template <class Out, class Slot, class Now, class Wait, class IsEnd>
Out next_read(Slot& slot, Now now, Wait wait, IsEnd is_end) {
  {
    // Another reader of this slot may hold it through a long wait: never
    // wait for it with the interpreter lock held.
    std::unique_lock lk(slot.mu, std::try_to_lock);
    if (lk.owns_lock()) {
      if (!slot.receiver) return Out{};
      if (std::optional<Out> got = now(*slot.receiver)) {
        if (is_end(*got)) slot.receiver.reset();
        return std::move(*got);
      }
    }
  }
  Out out{};
  Interrupts interrupts;
  {
    GilRelease unlocked;
    std::lock_guard lk(slot.mu);
    if (slot.receiver) {
      // No spin here: many readers on their own threads would burn the
      // cores their producer needs.
      if (auto got = block_on_watched(wait(*slot.receiver), interrupts)) out = std::move(*got);
      if (is_end(out)) slot.receiver.reset();
    }
  }
  interrupts.raise_if_interrupted();
  return out;
}

// The next item of a channel; nullopt at the end.
template <class Item>
std::optional<Item> next_item(ReaderSlot<rt::Receiver<Item>>& slot) {
  auto now = [](rt::Receiver<Item>& rx) -> std::optional<std::optional<Item>> {
    if (auto v = rx.try_recv()) return std::optional<std::optional<Item>>(std::move(v));
    return std::nullopt;
  };
  auto wait = [](rt::Receiver<Item>& rx) { return rx.recv(); };
  return next_read<std::optional<Item>>(slot, now, wait, [](const std::optional<Item>& v) { return !v; });
}

// The next read of a broadcast subscriber's ring: an event, a lag, or the end.
rt::BroadcastRecv<core::BroadcastItem> next_broadcast(BroadcastSubscriberSlot& slot) {
  using Recv = rt::BroadcastRecv<core::BroadcastItem>;
  auto now = [](rt::BroadcastReceiver<core::BroadcastItem>& rx) { return rx.try_recv(); };
  auto wait = [](rt::BroadcastReceiver<core::BroadcastItem>& rx) { return rx.recv(); };
  return next_read<Recv>(slot, now, wait, [](const Recv& r) { return r.is_closed(); });
}

void set_event_fields(PyObject* d, const core::ChatStreamEvent& event) {
  if (const auto* delta = event.as_delta()) {
    // The hot path, once per event: its strs are looked up in the table
    // once (they live as long as the process).
    static PyObject* const type_key = interned("type");
    static PyObject* const delta_type = interned_text("delta");
    static PyObject* const text_key = interned("text");
    Ref text = str_from(delta->text);
    if (PyDict_SetItem(d, type_key, delta_type) < 0 || PyDict_SetItem(d, text_key, text.get()) < 0) throw_pending();
  } else if (const auto* call = event.as_tool_call_delta()) {
    dict_set_interned(d, "type", interned_text("tool_call_delta"));
    dict_set_u64(d, "index", call->index);
    dict_set_opt_str(d, "id", call->id);
    dict_set_opt_str(d, "name", call->name);
    dict_set_opt_str(d, "arguments_delta", call->arguments_delta);
  } else {
    const core::ChatResponse& r = event.as_done()->response;
    dict_set_interned(d, "type", interned_text("done"));
    dict_set_str(d, "text", r.text());
    dict_set_interned(d, "finish_reason", interned_text(core::finish_reason_name(r.finish_reason)));
    dict_set_str(d, "model", r.model);
  }
}

core::ChatOptions stream_options(const Signature::Args& a, std::size_t temperature, std::size_t max_tokens) {
  core::ChatOptions options;
  if (a.present(temperature)) options.temperature = static_cast<float>(a.convert(temperature, to_f64));
  if (a.present(max_tokens)) options.max_tokens = a.convert(max_tokens, to_u32);
  return options;
}

// --- broadcast ---

asio::awaitable<core::ChatStreamPtr> open_stream(core::ChatModelPtr model, std::vector<core::Message> messages,
                                                 core::ChatOptions options) {
  auto open = model->stream(std::move(messages), options);
  co_return co_await std::move(open);
}

Call broadcast_chat_stream_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("broadcast_chat_stream", {"model", "messages", "capacity", "temperature", "max_tokens"},
                             2);
  auto a = sig.bind(args, kwargs);
  PyObject* messages_list = list_arg(a, 1);
  const std::uint64_t capacity = a.given(2) ? a.convert(2, to_u64) : 64;
  core::ChatOptions options = stream_options(a, 3, 4);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  std::vector<core::Message> messages = messages_from_py(messages_list);
  // The ring is allocated whole: a huge capacity would exhaust memory.
  if (capacity > kMaxBroadcastCapacity)
    throw_value_error(fmt::format("broadcast_chat_stream: capacity must be at most {}", kMaxBroadcastCapacity));
  auto op = open_stream(std::move(model), std::move(messages), std::move(options));
  return Call::wait(std::move(op), [capacity](core::ChatStreamPtr& stream) {
    auto broadcast = std::make_shared<core::StreamBroadcast>(std::move(stream), capacity);
    auto dicts = std::make_shared<BroadcastEventDicts>(capacity);
    return new_class_object(BroadcastHandleObject{std::move(broadcast), std::move(dicts)});
  });
}

Ref broadcast_receiver_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BroadcastHandle.receiver_count", {}, 0);
  sig.bind(args, kwargs);
  return uint_from(borrow_ref<BroadcastHandleObject>(self)->broadcast->receiver_count());
}

Ref broadcast_repr(PyObject* self) {
  const std::size_t n = borrow_ref<BroadcastHandleObject>(self)->broadcast->receiver_count();
  return str_from(fmt::format("BroadcastHandle(receivers={})", n));
}

Ref subscriber_iter(PyObject* self) {
  borrow_ref<BroadcastSubscriberObject>(self);
  return Ref::borrow(self);
}

Ref copied_dict(PyObject* made) { return Ref::steal(must(PyDict_Copy(made))); }

// The dict of a read that is not the end (an event, an error or a lag),
// kept for the other subscribers; the caller gets its own copy.
Ref broadcast_event_to_py(BroadcastEventDicts& dicts, rt::BroadcastRecv<core::BroadcastItem>& got) {
  Ref d = new_dict();
  if (got.is_lagged()) {
    dict_set_interned(d.get(), "type", interned_text("lagged"));
    dict_set_u64(d.get(), "skipped", got.skipped);
    return d;
  }
  if (auto* event = std::get_if<core::ChatStreamEvent>(got.item->get())) {
    set_event_fields(d.get(), *event);
  } else {
    dict_set_interned(d.get(), "type", interned_text("error"));
    dict_set_str(d.get(), "error", std::get<std::string>(**got.item));
  }
  Ref mine = copied_dict(d.get());
  dicts.keep(got.pos, std::move(d));
  return mine;
}

// An event another subscriber made already, taken without a ring lock;
// nullopt when there is none. The caller is the slot's only reader.
std::optional<Ref> broadcast_event_made(BroadcastSubscriberSlot& slot, BroadcastEventDicts& dicts) {
  if (!slot.receiver) return std::nullopt;
  std::optional<std::uint64_t> at = slot.receiver->next_held();
  if (!at) return std::nullopt;
  PyObject* made = dicts.find(*at);
  if (!made) return std::nullopt;
  Ref mine = copied_dict(made);  // a failed copy leaves the event unread
  slot.receiver->skip();
  return mine;
}

Ref subscriber_next(PyObject* self) {
  // The borrow holds the object, so its slot and dicts, for the whole call.
  auto me = borrow_mut<BroadcastSubscriberObject>(self);
  BroadcastSubscriberSlot& slot = me->receiver.here_ref("this broadcast subscriber");
  BroadcastEventDicts& dicts = *me->dicts;
  // An event another subscriber made already: no ring lock, no item copy.
  // The slot's lock is not needed for it: only a reader holding this
  // object's exclusive borrow touches the slot, and this one holds it and
  // the interpreter lock throughout.
  if (std::optional<Ref> made = broadcast_event_made(slot, dicts)) return std::move(*made);
  rt::BroadcastRecv<core::BroadcastItem> got = next_broadcast(slot);
  if (got.is_closed()) throw_error(PyExc_StopIteration, "broadcast subscriber exhausted");
  return broadcast_event_to_py(dicts, got);
}

// A subscriber's async iterator: the same events as the sync one, read off
// the same ring; its end raises StopAsyncIteration.
class BroadcastSource final : public AsyncSource {
 public:
  BroadcastSource(std::shared_ptr<BroadcastSubscriberSlot> slot, std::shared_ptr<BroadcastEventDicts> dicts)
      : slot_(std::move(slot)), dicts_(std::move(dicts)) {}

  Call next() override {
    auto guard = one_ask_at_a_time(waiting_);
    // One ask at a time: this is the slot's only reader, and no wait holds
    // its lock.
    if (std::optional<Ref> made = broadcast_event_made(*slot_, *dicts_)) return Call::ready(std::move(*made));
    if (!slot_->receiver) stop_async_iteration();
    if (std::optional<rt::BroadcastRecv<core::BroadcastItem>> got = slot_->receiver->try_recv())
      return Call::ready(convert(*slot_, *dicts_, *got));
    auto op = slot_->receiver->recv();
    return Call::wait(std::move(op),
                      [slot = slot_, dicts = dicts_](rt::BroadcastRecv<core::BroadcastItem>& got) {
                        return convert(*slot, *dicts, got);
                      })
        .keep(std::move(guard));
  }

 private:
  static Ref convert(BroadcastSubscriberSlot& slot, BroadcastEventDicts& dicts,
                     rt::BroadcastRecv<core::BroadcastItem>& got) {
    if (got.is_closed()) {
      slot.receiver.reset();
      stop_async_iteration();
    }
    return broadcast_event_to_py(dicts, got);
  }

  std::shared_ptr<BroadcastSubscriberSlot> slot_;
  std::shared_ptr<BroadcastEventDicts> dicts_;
  std::shared_ptr<bool> waiting_ = std::make_shared<bool>(false);
};

std::shared_ptr<AsyncSource> broadcast_source(std::shared_ptr<BroadcastSubscriberSlot> slot,
                                              std::shared_ptr<BroadcastEventDicts> dicts) {
  return std::make_shared<BroadcastSource>(std::move(slot), std::move(dicts));
}

Ref broadcast_subscribe(PyObject* self, PyObject* args, PyObject* kwargs, StreamMode mode) {
  static const Signature sig("BroadcastHandle.subscribe", {}, 0);
  sig.bind(args, kwargs);
  auto handle = borrow_ref<BroadcastHandleObject>(self);
  std::shared_ptr<core::StreamBroadcast> broadcast = handle->broadcast;
  std::shared_ptr<BroadcastEventDicts> dicts = handle->dicts;
  auto slot = std::make_shared<BroadcastSubscriberSlot>();
  {
    // Starting tasks may build the runtime: never with the interpreter lock held.
    GilRelease unlocked;
    slot->receiver = broadcast->subscribe();
  }
  if (mode == StreamMode::Async) return new_async_stream(broadcast_source(std::move(slot), std::move(dicts)));
  return new_class_object(
      BroadcastSubscriberObject{ProcessBound<BroadcastSubscriberSlot>(std::move(slot)), std::move(dicts)});
}

// --- multiplex ---

// The label between the first "[" and the first "]" of an error's text, the
// rest trimmed as the message; "?" and the whole text when there is none.
void set_error_fields(PyObject* d, const std::string& text) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  std::string label = "?";
  std::string message = text;
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    label = text.substr(open + 1, close - open - 1);
    message = std::string(text::trim(std::string_view(text).substr(close + 1)));
  }
  dict_set_interned(d, "type", interned_text("error"));
  dict_set_str(d, "model_label", label);
  dict_set_str(d, "error", message);
}

Ref multiplex_item_to_py(const core::MultiplexItem& item) {
  if (const auto* escape = std::get_if<2>(&item)) throw *escape;
  Ref d = new_dict();
  if (const auto* tagged = std::get_if<0>(&item)) {
    dict_set_str(d.get(), "model_label", tagged->first);
    set_event_fields(d.get(), tagged->second);
  } else {
    set_error_fields(d.get(), std::get<1>(item).display());
  }
  return d;
}

// The async iterator's end empties the slot, as the sync one's does.
Ref multiplex_async_item(MultiplexSlot& slot, std::optional<core::MultiplexItem>& item) {
  if (!item) {
    {
      std::lock_guard lk(slot.mu);
      slot.receiver.reset();
    }
    stop_async_iteration();
  }
  return multiplex_item_to_py(*item);
}

Ref multiplex_chat_streams_body(PyObject*, PyObject* args, PyObject* kwargs, StreamMode mode) {
  static const Signature sig("multiplex_chat_streams", {"models", "messages", "temperature", "max_tokens"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* model_list = list_arg(a, 0);
  PyObject* messages_list = list_arg(a, 1);
  core::ChatOptions options = stream_options(a, 2, 3);
  const Py_ssize_t n = PyList_Size(model_list);
  if (n == 0) throw_value_error("multiplex_chat_streams: need at least one (label, model) pair");
  std::vector<std::pair<std::string, core::ChatModelPtr>> models;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GetItem(model_list, i);
    if (!PyTuple_Check(entry)) throw_value_error("each model entry must be a (label, model) tuple");
    if (PyTuple_Size(entry) != 2) throw_value_error("each tuple must be exactly (label, model)");
    std::string label = to_string(PyTuple_GetItem(entry, 0));
    models.emplace_back(std::move(label), model_from_py(PyTuple_GetItem(entry, 1)));
  }
  std::vector<core::Message> messages = messages_from_py(messages_list);
  auto [tx, rx] = rt::channel<core::MultiplexItem>(std::max<std::size_t>(16 * models.size(), 8));
  auto slot = std::make_shared<MultiplexSlot>();
  slot->receiver.emplace(std::move(rx));
  {
    GilRelease unlocked;
    rt::spawn(core::multiplex_pump(std::move(models), std::move(messages), std::move(options), std::move(tx)));
  }
  if (mode == StreamMode::Async)
    return new_async_stream(channel_source<core::MultiplexItem>(std::move(slot), &multiplex_async_item));
  return new_class_object(MultiplexStreamObject{ProcessBound<MultiplexSlot>(std::move(slot))});
}

Ref multiplex_iter(PyObject* self) {
  borrow_ref<MultiplexStreamObject>(self);
  return Ref::borrow(self);
}

Ref multiplex_next(PyObject* self) {
  auto me = borrow_mut<MultiplexStreamObject>(self);
  std::shared_ptr<MultiplexSlot> slot = me->receiver.here("this multiplex stream");
  std::optional<core::MultiplexItem> item = next_item<core::MultiplexItem>(*slot);
  if (!item) throw_error(PyExc_StopIteration, "multiplex stream exhausted");
  return multiplex_item_to_py(*item);
}

}  // namespace

PyMethodDef* broadcast_chat_stream_def() {
  static PyMethodDef d = waiting<broadcast_chat_stream_body>(
      "broadcast_chat_stream",
      "broadcast_chat_stream(model, messages, capacity=64, temperature=None, max_tokens=None)\n--\n\n"
      "Fan one chat model's token stream out to N concurrent subscribers: the\n"
      "inverse of `multiplex_chat_streams`. Uses: a live display and an audit log\n"
      "on the same stream, a multi-pane debugger showing the same tokens to many\n"
      "clients, a policy evaluator watching tokens in flight. Each subscriber gets\n"
      "its own copy of every event sent after it subscribed; one that falls more\n"
      "than `capacity` events behind gets `{\"type\": \"lagged\", \"skipped\": n}`.\n"
      "\n"
      "Subscribe every consumer before iterating any of them: the first\n"
      "`subscribe()` starts the pump.\n"
      "\n"
      "```python\n"
      "handle = broadcast_chat_stream(llm, [{\"role\": \"user\", \"content\": \"Hi\"}], capacity=64)\n"
      "view, log = handle.subscribe(), handle.subscribe()\n"
      "for event in view:\n"
      "    print(event.get(\"text\", \"\"))\n"
      "```");
  return &d;
}

PyMethodDef* multiplex_chat_streams_def() {
  static PyMethodDef d = streaming<multiplex_chat_streams_body>(
      "multiplex_chat_streams",
      "multiplex_chat_streams(models, messages, temperature=None, max_tokens=None)\n--\n\n"
      "Run N chat-model streams concurrently, merge their token deltas through a\n"
      "channel and return a Python iterator of tagged events: dicts with\n"
      "\"model_label\", \"type\" and, by kind, \"text\", \"error\" or \"finish_reason\".\n"
      "`models` is a list of `(label, chat_model)` tuples; every model receives the\n"
      "same messages and options. Unlike racing models, all models' streams come\n"
      "back in full, interleaved in arrival order, for live side-by-side rendering.\n"
      "\n"
      "```python\n"
      "for event in multiplex_chat_streams([(\"gpt\", gpt), (\"claude\", claude)], messages):\n"
      "    print(event[\"model_label\"], event.get(\"text\", \"\"))\n"
      "```");
  return &d;
}

template <>
ClassDef& class_def<BroadcastHandleObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<BroadcastHandleObject>(
        "BroadcastHandle", kModule, nullptr,
        "Handle to a configured broadcast. Call `.subscribe()` to obtain\n"
        "a fresh subscriber iterator. First `.subscribe()` call spawns the\n"
        "pump.");
    c.slots = {slot_repr<broadcast_repr>()};
    c.methods = {streaming<broadcast_subscribe>("subscribe", "subscribe($self)\n--\n\n"
        "A new subscriber that receives the broadcast's events from now on; the first\n"
        "call starts the source stream.\n"
        "\n"
        "Returns:\n"
        "    A `BroadcastSubscriber` iterator of event dicts."),
                 method<broadcast_receiver_count>("receiver_count", "receiver_count($self)\n--\n\n"
                     "The number of subscribers currently receiving.\n"
                     "\n"
                     "Returns:\n"
                     "    int.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<BroadcastSubscriberObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<BroadcastSubscriberObject>(
        "BroadcastSubscriber", kModule, nullptr,
        "One Python iterator over a broadcast subscriber's events. Each\n"
        "`__next__` returns a dict; iteration ends with `StopIteration` when\n"
        "the upstream pump finishes.");
    c.slots = {slot_iter<subscriber_iter>(), slot_next<subscriber_next>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<MultiplexStreamObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<MultiplexStreamObject>(
        "MultiplexStream", kModule, nullptr,
        "Iterator over multiplexed chat-stream events. Each `__next__`\n"
        "returns a dict; iteration ends with `StopIteration` once every\n"
        "inner model has finished.");
    c.slots = {slot_iter<multiplex_iter>(), slot_next<multiplex_next>()};
    return c;
  }();
  return d;
}

}  // namespace qv::py
