#include "py/memory.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/memory.hpp"
#include "core/message_text.hpp"
#include "py/doc_text.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/model_arg.hpp"
#include "py/runtime.hpp"
#include "rt/blocking.hpp"
#include "rt/escape.hpp"
#include "sync/fork_lock.hpp"

namespace qv::py {

// One memory's state behind its lock. `epoch` moves on every change that
// replaces the pin or the log wholesale (clear, restore, a new pin), and
// `trimmed` counts window evictions, so a compaction that ran without the
// lock can tell which of its messages are still at the front.
template <class S>
struct Cell {
  sync::Mutex mu;
  bool poisoned = false;
  std::atomic<std::thread::id> owner{};
  // The fork generation `owner` was set in: a child's thread may reuse a
  // parent's thread id, so an owner from an older one is nobody.
  std::atomic<std::uint64_t> owner_generation{0};
  std::uint64_t epoch = 0;
  std::uint64_t trimmed = 0;
  S state;
};

struct BufferMemoryCell : Cell<core::BufferMemory> {};
struct TokenBufferMemoryCell : Cell<core::TokenBufferMemory> {};
struct SummaryBufferMemoryCell : Cell<core::SummaryBufferMemory> {
  std::size_t max_recent = 20;
  std::size_t chunk = 10;
};

namespace {

namespace asio = boost::asio;

constexpr const char* kModule = "quorvane.memory";

enum class LockFail { None, Poisoned, Reentered };

// The memory lock this thread holds while it runs a memory operation, for
// the Python counter to mark its wait for the interpreter lock.
thread_local sync::Mutex* t_held_memory = nullptr;

template <class C>
bool owned_by_this_thread(const C& cell) noexcept {
  return cell.owner.load() == std::this_thread::get_id() && cell.owner_generation.load() == sync::fork_generation();
}

// Runs fn(cell) under the memory's lock with the interpreter lock released,
// so a counter that takes the interpreter lock under the memory's lock never
// deadlocks another thread. A counter calling back into its own memory gets
// an error instead of waiting on itself. An internal fault poisons the lock.
template <class C, class F>
auto locked(C& cell, F fn) -> decltype(fn(cell)) {
  using R = decltype(fn(cell));
  if (owned_by_this_thread(cell))
    throw_error(PyExc_RuntimeError, "memory is in use by its own counter");
  std::optional<R> out;
  std::exception_ptr err;
  bool poisoned = false;
  {
    GilRelease unlocked;
    std::lock_guard lock(cell.mu);
    if (cell.poisoned) {
      poisoned = true;
    } else {
      cell.owner_generation.store(sync::fork_generation());
      cell.owner.store(std::this_thread::get_id());
      sync::Mutex* outer = std::exchange(t_held_memory, &cell.mu);
      try {
        out.emplace(fn(cell));
      } catch (const PyErr&) {
        err = std::current_exception();
      } catch (const rt::Escape&) {  // the counter's interrupt leaves the state whole
        err = std::current_exception();
      } catch (...) {
        cell.poisoned = true;
        err = std::current_exception();
      }
      t_held_memory = outer;
      cell.owner.store(std::thread::id{});
    }
  }
  if (poisoned) throw_error(PyExc_RuntimeError, "memory poisoned");
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// A reader that never raises: nullopt when poisoned or re-entered.
template <class C, class F>
auto try_locked(C& cell, F fn) -> std::optional<decltype(fn(cell))> {
  if (owned_by_this_thread(cell)) return std::nullopt;
  GilRelease unlocked;
  std::lock_guard lock(cell.mu);
  if (cell.poisoned) return std::nullopt;
  return fn(cell);
}

core::Message message_from_py(PyObject* obj) {
  Ref list = Ref::steal(must(PyList_New(1)));
  Py_INCREF(obj);
  if (PyList_SetItem(list.get(), 0, obj) != 0) throw_pending();
  auto messages = messages_from_py(list.get());
  if (messages.empty()) throw_value_error("empty message");
  return std::move(messages.back());
}

std::optional<core::Message> optional_message(const Signature::Args& a, std::size_t i) {
  if (!a.present(i)) return std::nullopt;
  return message_from_py(a.raw(i));
}

core::MemorySnapshot snapshot_from_py(const Signature::Args& a, std::size_t i) {
  PyObject* obj = a.raw(i);
  if (!PyBytes_Check(obj)) throw Signature::Args::argument_error(a.name(i), PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "PyBytes"));
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &n) != 0) throw_pending();
  std::string copy(data, static_cast<std::size_t>(n));
  GilRelease unlocked;  // large snapshots decode without holding others up
  return core::memory_snapshot_from_json(copy);
}

Ref bytes_from(const std::string& s) {
  return Ref::steal(must(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}

std::size_t at_least_one(std::uint64_t v) { return v == 0 ? 1 : static_cast<std::size_t>(v); }

// The count of one message by the Python counter; the counter's own failures
// cost only the count (the text estimate, or 0 for an unusable result), but
// an interrupt or exit reaches the caller.
core::MessageCounter py_message_counter(PyObject* fn) {
  auto held = std::make_shared<Ref>(Ref::borrow(fn));
  return [held](const core::Message& m) -> std::size_t {
    const std::string text = core::message_text(m);
    // The memory is whole between two counts: a fork need not wait for the
    // interpreter lock its own thread holds.
    sync::Mutex::Parked parked(t_held_memory);
    Gil gil;
    auto estimate = [&] {
      Ref s = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      if (!s) {
        PyErr_Clear();
        return text.size() / 4;
      }
      return static_cast<std::size_t>(PyUnicode_GetLength(s.get())) / 4;
    };
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) throw_pending();
    {
      const auto role = core::role_name(m.role);
      Ref r = Ref::steal(PyUnicode_FromStringAndSize(role.data(), static_cast<Py_ssize_t>(role.size())));
      Ref c = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      if (!r || !c || PyDict_SetItemString(dict.get(), "role", r.get()) != 0 ||
          PyDict_SetItemString(dict.get(), "content", c.get()) != 0)
        PyErr_Clear();
    }
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(held->get(), dict.get(), nullptr));
    if (!result) {
      clear_unless_escape();
      return estimate();
    }
    Ref index = Ref::steal(PyNumber_Index(result.get()));  // may run a user __index__
    if (!index) {
      clear_unless_escape();
      return 0;
    }
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return 0;
    }
    return v <= 0 ? 0 : static_cast<std::size_t>(v);
  };
}

template <class S>
void set_pin(Cell<S>& c, std::optional<core::Message> m) {
  c.state.system = std::move(m);
  ++c.epoch;
}

// ---- BufferMemory ----

Ref buffer_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BufferMemory.__new__", {"max_messages"}, 0);
  auto a = sig.bind(args, kwargs);
  auto cell = std::make_shared<BufferMemoryCell>();
  cell->state.max_messages = a.given(0) ? at_least_one(a.convert(0, to_u64)) : 20;
  return init_class_object(BufferMemoryObject{std::move(cell)}, type);
}

std::shared_ptr<BufferMemoryCell> buffer_cell(PyObject* self) { return borrow_ref<BufferMemoryObject>(self)->cell; }

void buffer_push(BufferMemoryCell& c, core::Message m) {
  const bool pin = m.role == core::Role::System;
  const std::size_t before = c.state.history.size();
  core::buffer_memory_append(c.state, std::move(m));
  if (pin) {
    ++c.epoch;
  } else {
    c.trimmed += before + 1 - c.state.history.size();
  }
}

Ref buffer_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BufferMemory.append", {"message"}, 1);
  auto a = sig.bind(args, kwargs);
  auto cell = buffer_cell(self);
  core::Message m = message_from_py(a.raw(0));
  locked(*cell, [&](BufferMemoryCell& c) { buffer_push(c, std::move(m)); return 0; });
  return none();
}

template <class C>
Ref messages_of(C& cell) {
  auto list = locked(cell, [](C& c) { return core::memory_messages(c.state); });
  return messages_to_py(list);
}

Ref buffer_messages(PyObject* self) { return messages_of(*buffer_cell(self)); }

template <class C>
Ref clear_of(C& cell) {
  locked(cell, [](C& c) {
    c.state.history.clear();
    ++c.epoch;
    return 0;
  });
  return none();
}

Ref buffer_clear(PyObject* self) { return clear_of(*buffer_cell(self)); }

template <class C>
Ref set_system_of(C& cell, const Signature::Args& a) {
  auto m = optional_message(a, 0);
  locked(cell, [&](C& c) { set_pin(c, std::move(m)); return 0; });
  return none();
}

Ref buffer_set_system(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BufferMemory.set_system", {"message"}, 0);
  auto a = sig.bind(args, kwargs);
  return set_system_of(*buffer_cell(self), a);
}

template <class C>
Ref to_bytes_of(C& cell) {
  auto snap = locked(cell, [](C& c) { return core::memory_snapshot(c.state); });
  return bytes_from(core::memory_snapshot_to_json(snap));
}

Ref buffer_to_bytes(PyObject* self) { return to_bytes_of(*buffer_cell(self)); }

void buffer_install(BufferMemoryCell& c, core::MemorySnapshot s) {
  core::memory_restore(c.state, std::move(s));
  ++c.epoch;
}

Ref buffer_restore(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BufferMemory.restore", {"bytes"}, 1);
  auto a = sig.bind(args, kwargs);
  auto cell = buffer_cell(self);
  auto snap = snapshot_from_py(a, 0);
  locked(*cell, [&](BufferMemoryCell& c) { buffer_install(c, std::move(snap)); return 0; });
  return none();
}

Ref buffer_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BufferMemory.from_bytes", {"max_messages", "bytes"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::size_t max = at_least_one(a.convert(0, to_u64));
  auto snap = snapshot_from_py(a, 1);
  auto cell = std::make_shared<BufferMemoryCell>();
  cell->state.max_messages = max;
  core::memory_restore(cell->state, std::move(snap));
  return new_class_object(BufferMemoryObject{std::move(cell)});
}

Call buffer_summarize_and_compact(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BufferMemory.summarize_and_compact", {"model", "summarize_count"}, 2);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t k = a.convert(1, to_u64);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  auto cell = buffer_cell(self);
  struct Taken {
    std::vector<core::Message> head;
    std::optional<std::string> prior;
    std::uint64_t epoch, trimmed;
  };
  auto taken = locked(*cell, [&](BufferMemoryCell& c) -> std::optional<Taken> {
    if (k == 0 || c.state.history.size() < k) return std::nullopt;
    Taken t{{c.state.history.begin(), c.state.history.begin() + static_cast<std::ptrdiff_t>(k)}, std::nullopt,
            c.epoch, c.trimmed};
    if (c.state.system) t.prior = core::message_text(*c.state.system);
    return t;
  });
  if (!taken) return Call::ready(none());
  auto op = core::summarize_conversation(std::move(model), std::move(taken->head), std::move(taken->prior));
  // Appends made meanwhile stay; a clear, restore or new pin meanwhile wins
  // over the summary, which then is dropped.
  return Call::wait(std::move(op), [cell, k, epoch = taken->epoch, trimmed = taken->trimmed](std::string& summary) {
    locked(*cell, [&](BufferMemoryCell& c) {
      if (c.epoch != epoch) return 0;
      const std::uint64_t gone = c.trimmed - trimmed;
      for (std::uint64_t i = gone; i < k && !c.state.history.empty(); ++i) c.state.history.pop_front();
      c.state.system = core::system_message(summary);
      ++c.epoch;
      return 0;
    });
    return none();
  });
}

Ref buffer_repr(PyObject* self) {
  auto cell = buffer_cell(self);
  auto n = try_locked(*cell, [](BufferMemoryCell& c) { return c.state.history.size() + (c.state.system ? 1 : 0); });
  return str_from(fmt::format("BufferMemory(messages={})", n.value_or(0)));
}

// ---- TokenBufferMemory ----

Ref token_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TokenBufferMemory.__new__", {"max_tokens", "counter"}, 2);
  auto a = sig.bind(args, kwargs);
  auto cell = std::make_shared<TokenBufferMemoryCell>();
  cell->state.max_tokens = static_cast<std::size_t>(a.convert(0, to_u64));
  cell->state.counter = py_message_counter(a.raw(1));
  return init_class_object(TokenBufferMemoryObject{std::move(cell)}, type);
}

std::shared_ptr<TokenBufferMemoryCell> token_cell(PyObject* self) {
  return borrow_ref<TokenBufferMemoryObject>(self)->cell;
}

Ref token_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TokenBufferMemory.append", {"message"}, 1);
  auto a = sig.bind(args, kwargs);
  auto cell = token_cell(self);
  core::Message m = message_from_py(a.raw(0));
  locked(*cell, [&](TokenBufferMemoryCell& c) {
    if (m.role == core::Role::System) ++c.epoch;
    core::token_buffer_append(c.state, std::move(m));
    return 0;
  });
  return none();
}

Ref token_messages(PyObject* self) { return messages_of(*token_cell(self)); }
Ref token_clear(PyObject* self) { return clear_of(*token_cell(self)); }
Ref token_to_bytes(PyObject* self) { return to_bytes_of(*token_cell(self)); }

Ref token_set_system(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TokenBufferMemory.set_system", {"message"}, 0);
  auto a = sig.bind(args, kwargs);
  return set_system_of(*token_cell(self), a);
}

Ref token_restore(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TokenBufferMemory.restore", {"bytes"}, 1);
  auto a = sig.bind(args, kwargs);
  auto cell = token_cell(self);
  auto snap = snapshot_from_py(a, 0);
  locked(*cell, [&](TokenBufferMemoryCell& c) {
    core::token_buffer_restore(c.state, std::move(snap));
    ++c.epoch;
    return 0;
  });
  return none();
}

Ref token_repr(PyObject* self) {
  auto cell = token_cell(self);
  auto n = try_locked(*cell, [](TokenBufferMemoryCell& c) { return c.state.history.size() + (c.state.system ? 1 : 0); });
  return str_from(fmt::format("TokenBufferMemory(messages={})", n.value_or(0)));
}

// ---- SummaryBufferMemory ----

std::shared_ptr<SummaryBufferMemoryCell> summary_cell(PyObject* self) {
  return borrow_ref<SummaryBufferMemoryObject>(self)->cell;
}

std::shared_ptr<SummaryBufferMemoryCell> new_summary_cell(std::uint64_t max_recent, std::uint64_t chunk) {
  auto cell = std::make_shared<SummaryBufferMemoryCell>();
  cell->max_recent = at_least_one(max_recent);
  cell->chunk = at_least_one(chunk);
  return cell;
}

Ref summary_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SummaryBufferMemory.__new__", {"max_recent_messages", "summarize_chunk"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t max_recent = a.given(0) ? a.convert(0, to_u64) : 20;
  const std::uint64_t chunk = a.given(1) ? a.convert(1, to_u64) : 10;
  return init_class_object(SummaryBufferMemoryObject{new_summary_cell(max_recent, chunk)}, type);
}

Ref summary_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SummaryBufferMemory.append", {"message"}, 1);
  auto a = sig.bind(args, kwargs);
  auto cell = summary_cell(self);
  core::Message m = message_from_py(a.raw(0));
  locked(*cell, [&](SummaryBufferMemoryCell& c) {
    if (m.role == core::Role::System) ++c.epoch;
    core::summary_memory_append(c.state, std::move(m));
    return 0;
  });
  return none();
}

Ref summary_messages(PyObject* self) {
  auto list = locked(*summary_cell(self), [](SummaryBufferMemoryCell& c) { return core::summary_memory_messages(c.state); });
  return messages_to_py(list);
}

Ref summary_clear(PyObject* self) {
  locked(*summary_cell(self), [](SummaryBufferMemoryCell& c) {
    c.state.history.clear();
    c.state.summary.reset();
    ++c.epoch;
    return 0;
  });
  return none();
}

Ref summary_set_system(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SummaryBufferMemory.set_system", {"message"}, 0);
  auto a = sig.bind(args, kwargs);
  return set_system_of(*summary_cell(self), a);
}

Ref summary_running(PyObject* self) {
  auto s = locked(*summary_cell(self), [](SummaryBufferMemoryCell& c) { return c.state.summary; });
  return s ? str_from(*s) : none();
}

Ref summary_recent_len(PyObject* self) {
  return uint_from(locked(*summary_cell(self), [](SummaryBufferMemoryCell& c) { return c.state.history.size(); }));
}

Ref summary_needs_compact(PyObject* self) {
  return bool_from(
      locked(*summary_cell(self), [](SummaryBufferMemoryCell& c) { return c.state.history.size() > c.max_recent; }));
}

template <bool All>
Call summary_compact(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig(All ? "SummaryBufferMemory.compact_all" : "SummaryBufferMemory.compact", {"model"}, 1);
  auto a = sig.bind(args, kwargs);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  auto cell = summary_cell(self);
  struct Taken {
    std::vector<core::Message> head;
    std::optional<std::string> prior;
    std::uint64_t epoch;
  };
  auto taken = locked(*cell, [&](SummaryBufferMemoryCell& c) -> std::optional<Taken> {
    const auto& h = c.state.history;
    std::size_t n = 0;
    if (All) {
      n = h.size();
    } else if (h.size() > c.max_recent) {
      n = std::min(c.chunk, h.size());
    }
    if (n == 0) return std::nullopt;
    return Taken{{h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n)}, c.state.summary, c.epoch};
  });
  if (!taken) return Call::ready(bool_from(false));
  const std::size_t n = taken->head.size();
  auto op = core::summarize_conversation(std::move(model), std::move(taken->head), std::move(taken->prior));
  // Appends made meanwhile only add at the back; a clear, restore or new pin
  // meanwhile wins over the summary.
  return Call::wait(std::move(op), [cell, n, epoch = taken->epoch](std::string& summary) {
    const bool installed = locked(*cell, [&](SummaryBufferMemoryCell& c) {
      if (c.epoch != epoch) return false;
      for (std::size_t i = 0; i < n && !c.state.history.empty(); ++i) c.state.history.pop_front();
      c.state.summary = std::move(summary);
      return true;
    });
    return bool_from(installed);
  });
}

Ref summary_to_bytes(PyObject* self) {
  auto snap = locked(*summary_cell(self), [](SummaryBufferMemoryCell& c) { return core::summary_memory_snapshot(c.state); });
  return bytes_from(core::memory_snapshot_to_json(snap));
}

Ref summary_restore(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SummaryBufferMemory.restore", {"bytes"}, 1);
  auto a = sig.bind(args, kwargs);
  auto cell = summary_cell(self);
  auto snap = snapshot_from_py(a, 0);
  locked(*cell, [&](SummaryBufferMemoryCell& c) {
    core::summary_memory_restore(c.state, std::move(snap));
    ++c.epoch;
    return 0;
  });
  return none();
}

Ref summary_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SummaryBufferMemory.from_bytes", {"max_recent_messages", "summarize_chunk", "bytes"}, 3);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t max_recent = a.convert(0, to_u64);
  const std::uint64_t chunk = a.convert(1, to_u64);
  auto snap = snapshot_from_py(a, 2);
  auto cell = new_summary_cell(max_recent, chunk);
  core::summary_memory_restore(cell->state, std::move(snap));
  return new_class_object(SummaryBufferMemoryObject{std::move(cell)});
}

Ref summary_repr(PyObject* self) {
  auto cell = summary_cell(self);
  auto r = try_locked(*cell, [](SummaryBufferMemoryCell& c) {
    return std::pair{c.state.history.size(), c.state.summary.has_value()};
  });
  auto [n, has] = r.value_or(std::pair{std::size_t{0}, false});
  return str_from(fmt::format("SummaryBufferMemory(recent={}, summary={})", n, has ? "yes" : "no"));
}

// ---- summarize_conversation ----

PyObject* checked_list(const Signature::Args& a, std::size_t i) {
  PyObject* obj = a.raw(i);
  if (!PyList_Check(obj))
    throw Signature::Args::argument_error(a.name(i), PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "PyList"));
  return obj;
}

Call summarize_conversation_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("summarize_conversation", {"model", "messages", "prior_summary"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* list = checked_list(a, 1);
  auto prior = a.convert_opt(2, to_string);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  auto messages = messages_from_py(list);
  auto op = core::summarize_conversation(std::move(model), std::move(messages), std::move(prior));
  return Call::wait(std::move(op), [](std::string& summary) { return str_from(summary); });
}

// ---- Chat histories ----

// The two stores share one Python surface; each names its operations here.
struct SqliteOps {
  using Object = SqliteChatHistoryObject;
  static constexpr const char* kRepr = "SqliteChatHistory(session='{}')";
  static constexpr auto append = &memory_sqlite::sqlite_history_append;
  static constexpr auto append_at_once = &memory_sqlite::sqlite_history_append_at_once;
  static constexpr auto append_all = &memory_sqlite::sqlite_history_append_all;
  static constexpr auto messages = &memory_sqlite::sqlite_history_messages;
  static constexpr auto clear = &memory_sqlite::sqlite_history_clear;
  static constexpr auto delete_session = &memory_sqlite::sqlite_history_delete_session;
  static constexpr auto set_system = &memory_sqlite::sqlite_history_set_system;
  static constexpr auto message_count = &memory_sqlite::sqlite_history_message_count;
  static constexpr auto list_sessions = &memory_sqlite::sqlite_history_list_sessions;
};

struct PostgresOps {
  using Object = PostgresChatHistoryObject;
  static constexpr const char* kRepr = "PostgresChatHistory(session='{}')";
  static constexpr auto append = &memory_postgres::pg_history_append;
  static constexpr auto append_all = &memory_postgres::pg_history_append_all;
  static constexpr auto messages = &memory_postgres::pg_history_messages;
  static constexpr auto clear = &memory_postgres::pg_history_clear;
  static constexpr auto delete_session = &memory_postgres::pg_history_delete_session;
  static constexpr auto set_system = &memory_postgres::pg_history_set_system;
  static constexpr auto message_count = &memory_postgres::pg_history_message_count;
  static constexpr auto list_sessions = &memory_postgres::pg_history_list_sessions;
};

template <class Ops>
auto history_of(PyObject* self) {
  return borrow_ref<typename Ops::Object>(self)->value;
}

asio::awaitable<SqliteChatHistoryObject> sqlite_open_op(std::string path, std::string session) {
  // Opening may wait for another connection's lock on the file.
  auto open = [path = std::move(path), session = std::move(session)]() mutable {
    return SqliteChatHistoryObject{memory_sqlite::sqlite_history_open(path, std::move(session))};
  };
  auto job = rt::blocking(std::move(open));
  co_return co_await std::move(job);
}

Call sqlite_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SqliteChatHistory.open", {"path", "session_id"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  std::string session = a.convert(1, to_string);
  auto op = sqlite_open_op(std::move(path), std::move(session));
  return Call::wait(std::move(op), [](SqliteChatHistoryObject& h) { return new_class_object(std::move(h)); });
}

Ref sqlite_in_memory(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SqliteChatHistory.in_memory", {"session_id"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string session = a.convert(0, to_string);
  return new_class_object(SqliteChatHistoryObject{memory_sqlite::sqlite_history_open(":memory:", std::move(session))});
}

Call pg_connect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PostgresChatHistory.connect", {"dsn", "session_id"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string dsn = a.convert_secret(0, to_string);
  std::string session = a.convert(1, to_string);
  auto op = memory_postgres::pg_history_connect(std::move(dsn), std::move(session));
  return Call::wait(std::move(op),
                    [](memory_postgres::History& h) { return new_class_object(PostgresChatHistoryObject{std::move(h)}); });
}

template <class Ops>
Ref history_session(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("session", {"session_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto h = history_of<Ops>(self);
  h.session = a.convert(0, to_string);
  return new_class_object(typename Ops::Object{std::move(h)});
}

template <class Ops>
Ref history_session_id(PyObject* self) {
  return str_from(history_of<Ops>(self).session);
}

template <class Ops>
Call history_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("append", {"message"}, 1);
  auto a = sig.bind(args, kwargs);
  auto h = history_of<Ops>(self);
  core::Message m = message_from_py(a.raw(0));
  if constexpr (requires { Ops::append_at_once; }) {
    // A call whose operation has stopped goes the runtime's way, which stops it.
    const rt::CancelToken* stop = rt::current_stop();
    if (!stop || !stop->is_cancelled()) {
      bool done = false;
      {
        GilRelease unlocked;
        done = Ops::append_at_once(h, m);
      }
      if (done) return Call::ready(none());
    }
  }
  return Call::wait_none(Ops::append(std::move(h), std::move(m)));
}

template <class Ops>
Call history_append_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("append_all", {"messages"}, 1);
  auto a = sig.bind(args, kwargs);
  auto h = history_of<Ops>(self);
  auto messages = messages_from_py(checked_list(a, 0));
  return Call::wait_none(Ops::append_all(std::move(h), std::move(messages)));
}

template <class Ops>
Call history_messages(PyObject* self) {
  return Call::wait(Ops::messages(history_of<Ops>(self)), [](std::vector<core::Message>& list) { return messages_to_py(list); });
}

template <class Ops>
Call history_clear(PyObject* self) {
  return Call::wait_none(Ops::clear(history_of<Ops>(self)));
}

template <class Ops>
Call history_delete_session(PyObject* self) {
  return Call::wait_none(Ops::delete_session(history_of<Ops>(self)));
}

template <class Ops>
Call history_set_system(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("set_system", {"message"}, 0);
  auto a = sig.bind(args, kwargs);
  auto h = history_of<Ops>(self);
  auto m = optional_message(a, 0);
  return Call::wait_none(Ops::set_system(std::move(h), std::move(m)));
}

template <class Ops>
Call history_message_count(PyObject* self) {
  return Call::wait(Ops::message_count(history_of<Ops>(self)), [](std::uint64_t& n) { return uint_from(n); });
}

Ref session_ids_to_py(const std::vector<std::string>& ids) {
  Ref list = new_list();
  for (const auto& id : ids) list_append(list.get(), str_from(id).get());
  return list;
}

template <class Ops>
Call history_list_sessions(PyObject* self) {
  return Call::wait(Ops::list_sessions(history_of<Ops>(self)), &session_ids_to_py);
}

template <class Ops>
Ref history_repr(PyObject* self) {
  return str_from(fmt::format(fmt::runtime(Ops::kRepr), history_of<Ops>(self).session));
}

// The methods after the constructors, in the order both classes list them.
template <class Ops>
std::vector<PyMethodDef> history_methods(const char* session_doc, const char* clear_doc) {
  return {
      method<history_session<Ops>>("session", session_doc),
      waiting<history_append<Ops>>("append", "append($self, message)\n--\n\n"
          "Store one message at the end of this session.\n"
          "\n"
          "Args:\n"
          "    message: a message dict (`{\"role\": ..., \"content\": ...}`).\n"
          "\n"
          "Raises:\n"
          "    ValueError: the message is malformed.\n"
          "    RuntimeError: the database call failed."),
      waiting<history_append_all<Ops>>("append_all", "append_all($self, messages)\n--\n\n"
          "Store several messages at the end of this session in one transaction: all\n"
          "of them or none.\n"
          "\n"
          "Args:\n"
          "    messages: list of message dicts.\n"
          "\n"
          "Raises:\n"
          "    ValueError: a message is malformed; nothing is stored.\n"
          "    RuntimeError: the database call failed; nothing is stored."),
      waiting_noargs<history_messages<Ops>>("messages", "messages($self)\n--\n\n"
          "This session's messages: the system pin first when set, then the stored\n"
          "messages in the order appended.\n"
          "\n"
          "Returns:\n"
          "    List of message dicts.\n"
          "\n"
          "Raises:\n"
          "    RuntimeError: the database call failed."),
      waiting_noargs<history_clear<Ops>>("clear", clear_doc),
      waiting_noargs<history_delete_session<Ops>>("delete_session", "delete_session($self)\n--\n\n"
          "Delete this session's messages and its system pin.\n"
          "\n"
          "Raises:\n"
          "    RuntimeError: the database call failed."),
      waiting<history_set_system<Ops>>("set_system", "set_system($self, message=None)\n--\n\n"
                                                    "Set or clear the system pin. Pass `None` to remove."),
      waiting_noargs<history_message_count<Ops>>("message_count", "message_count($self)\n--\n\n"
          "The number of stored messages of this session, the system pin not counted.\n"
          "\n"
          "Returns:\n"
          "    int.\n"
          "\n"
          "Raises:\n"
          "    RuntimeError: the database call failed."),
      waiting_noargs<history_list_sessions<Ops>>("list_sessions", "list_sessions($self)\n--\n\n"
          "The ids of every session in the store that has a message or a pin.\n"
          "\n"
          "Returns:\n"
          "    Sorted list of str.\n"
          "\n"
          "Raises:\n"
          "    RuntimeError: the database call failed."),
  };
}

// ---- docs ----

// Token and summary buffers share these method texts.
constexpr const char* kBufferAppendDoc =
    "append($self, message)\n--\n\n"
    "Add one message; a system message replaces the pin instead. The oldest\n"
    "messages leave the buffer while it is over its limit.\n"
    "\n"
    QV_DOC_MESSAGE_ARG;
constexpr const char* kBufferMessagesDoc =
    "messages($self)\n--\n\n"
    "The kept messages: the system pin first when set, then the others, oldest\n"
    "first (with the running summary, where there is one, after the pin).\n"
    "\n"
    "Returns:\n"
    "    List of message dicts.";
constexpr const char* kBufferClearDoc =
    "clear($self)\n--\n\n"
    "Drop every message but the system pin.";
constexpr const char* kBufferSetSystemDoc =
    "set_system($self, message=None)\n--\n\n"
    "Replace the pinned system message, which is always returned first.\n"
    "\n"
    QV_DOC_PIN_ARG;
constexpr const char* kBufferToBytesDoc =
    "to_bytes($self)\n--\n\n"
    "The memory's state as bytes, for `restore` to read back.\n"
    "\n"
    "Returns:\n"
    "    bytes.";

constexpr const char* kBufferDoc =
    "Keeps the last `max_messages` non-system messages in a sliding window.\n"
    "System messages given to `append` or `set_system` are pinned and always\n"
    "returned first, so appending a system message updates the pin.";
constexpr const char* kTokenDoc =
    "Keeps messages under `max_tokens`, evicting the oldest when over budget.\n"
    "Counting is delegated to `counter(message_dict) -> int`, so no tokenizer is\n"
    "built in: pass a callback over a tokenizer for exact counts, or\n"
    "`lambda m: len(m[\"content\"]) // 4` for a rough estimate.";
constexpr const char* kSummaryDoc =
    "Rolling buffer + LLM-distilled running summary of evicted turns.\n"
    "\n"
    "    mem = SummaryBufferMemory(max_recent_messages=6, summarize_chunk=4)\n"
    "    mem.append({\"role\": \"user\", \"content\": \"hi\"})\n"
    "    ...\n"
    "    mem.compact(model)   # folds the oldest four messages into the summary\n"
    "    mem.messages()       # pin, summary message, recent messages\n"
    "\n"
    "Summarizing is kept out of `append`, which never blocks; call\n"
    "`compact(model)` before each model call when `needs_compact()` is True, or\n"
    "always: it does nothing while the buffer is under its cap.";
constexpr const char* kSqliteDoc =
    "Durable conversation history backed by SQLite. Survives process restarts;\n"
    "per-message storage; multi-session isolation by `session_id` key.\n"
    "\n"
    "```python\n"
    "from quorvane.memory import SqliteChatHistory\n"
    "h = SqliteChatHistory.open(\"chat.db\", session_id=\"user-42\")\n"
    "h.set_system({\"role\": \"system\", \"content\": \"You are helpful.\"})\n"
    "h.append({\"role\": \"user\", \"content\": \"hi\"})\n"
    "h.append({\"role\": \"assistant\", \"content\": \"hello\"})\n"
    "# after a restart\n"
    "h = SqliteChatHistory.open(\"chat.db\", session_id=\"user-42\")\n"
    "h.messages()  # the system message first, then hi and hello\n"
    "```\n"
    "\n"
    "`list_sessions` lists every session with a message or a pin, sorted.";
constexpr const char* kPostgresDoc =
    "Postgres-backed durable conversation history. Distributed counterpart\n"
    "to `SqliteChatHistory` \xE2\x80\x94 for cloud / multi-instance deployments where\n"
    "chat sessions need to be readable + writable from multiple workers.\n"
    "\n"
    "Connections are pooled; `connect(dsn, session_id)` is the entry point.\n"
    "The DSN takes the standard libpq format:\n"
    "`postgresql://user:password@host:port/database`.\n"
    "\n"
    "```python\n"
    "from quorvane.memory import PostgresChatHistory\n"
    "h = PostgresChatHistory.connect(\"postgresql://user:pw@db:5432/app\", session_id=\"user-42\")\n"
    "h.set_system({\"role\": \"system\", \"content\": \"You are helpful.\"})\n"
    "h.append({\"role\": \"user\", \"content\": \"hi\"})\n"
    "h.append({\"role\": \"assistant\", \"content\": \"hello\"})\n"
    "# Across worker processes / restarts:\n"
    "h = PostgresChatHistory.connect(\"postgresql://user:pw@db:5432/app\", session_id=\"user-42\")\n"
    "h.messages()  # system, user, assistant\n"
    "```";

}  // namespace

core::Message memory_message_from_py(PyObject* obj) {
  return message_from_py(obj);
}

template <>
ClassDef& class_def<BufferMemoryObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<BufferMemoryObject>("BufferMemory", kModule, "(max_messages=20)", kBufferDoc);
    c.slots = {slot_new<buffer_new>(), slot_repr<buffer_repr>()};
    c.methods = {
        method<buffer_append>("append", "append($self, message)\n--\n\n"
                                        "Append one message dict (`{\"role\": \"...\", \"content\": \"...\"}`)."),
        method_noargs<buffer_messages>("messages", "messages($self)\n--\n\n"
                                                   "Snapshot the conversation. System pin first (if any), then history."),
        method_noargs<buffer_clear>("clear", "clear($self)\n--\n\nDrop all non-pinned messages."),
        method<buffer_set_system>("set_system", "set_system($self, message=None)\n--\n\n"
                                                "Replace the pinned system message; pass `None` to remove it."),
        method_noargs<buffer_to_bytes>("to_bytes", "to_bytes($self)\n--\n\n"
                                                   "Serialize the current state to bytes (JSON). Pair with the matching\n"
                                                   "`from_bytes` classmethod to restore."),
        method<buffer_restore>("restore", "restore($self, bytes)\n--\n\n"
                                          "Restore from a previous `to_bytes()` blob. The current `max_messages`\n"
                                          "cap on this instance is preserved; a snapshot larger than the cap will\n"
                                          "drop oldest messages until it fits."),
        static_method<buffer_from_bytes>("from_bytes", "from_bytes(max_messages, bytes)\n--\n\n"
                                                       "Construct a new `BufferMemory(max_messages=...)` populated from a\n"
                                                       "previous `to_bytes()` blob."),
        waiting<buffer_summarize_and_compact>(
            "summarize_and_compact",
            "summarize_and_compact($self, model, summarize_count)\n--\n\n"
            "Summarize the oldest `summarize_count` messages via `model` and replace\n"
            "them with a single synthetic system message (folding any prior system\n"
            "pin into the new summary). No-op if history is shorter than the count."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<TokenBufferMemoryObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<TokenBufferMemoryObject>("TokenBufferMemory", kModule, "(max_tokens, counter)", kTokenDoc);
    c.slots = {slot_new<token_new>(), slot_repr<token_repr>()};
    c.methods = {
        method<token_append>("append", kBufferAppendDoc),
        method_noargs<token_messages>("messages", kBufferMessagesDoc),
        method_noargs<token_clear>("clear", kBufferClearDoc),
        method<token_set_system>("set_system", kBufferSetSystemDoc),
        method_noargs<token_to_bytes>("to_bytes", kBufferToBytesDoc),
        method<token_restore>("restore", "restore($self, bytes)\n--\n\n"
                                         "Restore from a `to_bytes()` blob into the existing instance \xE2\x80\x94 the\n"
                                         "counter callback bound at construction is reused, so persistence\n"
                                         "doesn't need to know about it."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SummaryBufferMemoryObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SummaryBufferMemoryObject>("SummaryBufferMemory", kModule,
                                                       "(max_recent_messages=20, summarize_chunk=10)", kSummaryDoc);
    c.slots = {slot_new<summary_new>(), slot_repr<summary_repr>()};
    c.methods = {
        method<summary_append>("append", kBufferAppendDoc),
        method_noargs<summary_messages>("messages", kBufferMessagesDoc),
        method_noargs<summary_clear>("clear", kBufferClearDoc),
        method<summary_set_system>("set_system", kBufferSetSystemDoc),
        method_noargs<summary_running>("running_summary", "running_summary($self)\n--\n\n"
                                                          "The current running summary, or None before the first one."),
        method_noargs<summary_recent_len>("recent_len", "recent_len($self)\n--\n\n"
            "The number of messages in the recent buffer (not yet summarized).\n"
            "\n"
            "Returns:\n"
            "    int."),
        method_noargs<summary_needs_compact>("needs_compact", "needs_compact($self)\n--\n\n"
            "Whether the recent buffer is over `max_recent_messages`, so that `compact`\n"
            "would summarize.\n"
            "\n"
            "Returns:\n"
            "    bool."),
        waiting<summary_compact<false>>("compact", "compact($self, model)\n--\n\n"
                                                  "Summarize the oldest `summarize_chunk` messages into the running\n"
                                                  "summary IFF the buffer exceeds `max_recent_messages`. Returns True\n"
                                                  "if compaction ran, False if no-op."),
        waiting<summary_compact<true>>("compact_all", "compact_all($self, model)\n--\n\n"
                                                     "Force-summarize the ENTIRE recent buffer into the running summary.\n"
                                                     "Useful at session boundaries."),
        method_noargs<summary_to_bytes>("to_bytes", kBufferToBytesDoc),
        method<summary_restore>("restore", "restore($self, bytes)\n--\n\n"
            "Replace this memory's state with a `to_bytes()` blob.\n"
            "\n"
            "Args:\n"
            "    bytes: the blob.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the blob is not a memory's state."),
        static_method<summary_from_bytes>("from_bytes",
                                          "from_bytes(max_recent_messages, summarize_chunk, bytes)\n--\n\n"
                                              "Build a memory with these limits from a `to_bytes()` blob.\n"
                                              "\n"
                                              "Args:\n"
                                              "    max_recent_messages: the recent buffer's cap.\n"
                                              "    summarize_chunk: how many messages one `compact` folds into the summary.\n"
                                              "    bytes: the blob.\n"
                                              "\n"
                                              "Returns:\n"
                                              "    A new `SummaryBufferMemory`.\n"
                                              "\n"
                                              "Raises:\n"
                                              "    RuntimeError: the blob is not a memory's state."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SqliteChatHistoryObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SqliteChatHistoryObject>("SqliteChatHistory", kModule, nullptr, kSqliteDoc);
    c.slots = {slot_repr<history_repr<SqliteOps>>()};
    c.methods = {
        waiting_static<sqlite_open>("open", "open(path, session_id)\n--\n\n"
                                           "Open a sqlite file at `path` for the given `session_id`. Creates the\n"
                                           "schema idempotently. Multiple opens against the same file are safe\n"
                                           "(sqlite WAL mode + per-handle Mutex)."),
        static_method<sqlite_in_memory>("in_memory", "in_memory(session_id)\n--\n\n"
                                                     "In-memory variant \xE2\x80\x94 no file. For tests or ephemeral sessions."),
    };
    for (auto& m : history_methods<SqliteOps>("session($self, session_id)\n--\n\n"
                                              "Same backing store, addressed at a different session id. Cheap \xE2\x80\x94\n"
                                              "no new sqlite connection.",
                                              "clear($self)\n--\n\n"
                                              "Drops all conversation messages for this session. The system pin\n"
                                              "is preserved (use `delete_session()` to wipe everything)."))
      c.methods.push_back(m);
    c.getters = {getter<history_session_id<SqliteOps>>("session_id")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PostgresChatHistoryObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PostgresChatHistoryObject>("PostgresChatHistory", kModule, nullptr, kPostgresDoc);
    c.slots = {slot_repr<history_repr<PostgresOps>>()};
    c.methods = {
        waiting_static<pg_connect>("connect", "connect(dsn, session_id)\n--\n\n"
                                             "Connect via libpq DSN. Schema is created idempotently on first\n"
                                             "connect."),
    };
    for (auto& m : history_methods<PostgresOps>(
             "session($self, session_id)\n--\n\n"
             "Same backing pool, addressed at a different session id. Cheap.",
             "clear($self)\n--\n\n"
             "Drop all conversation messages for this session. The system pin\n"
             "is preserved \xE2\x80\x94 use `delete_session()` to wipe everything."))
      c.methods.push_back(m);
    c.getters = {getter<history_session_id<PostgresOps>>("session_id")};
    return c;
  }();
  return d;
}

PyMethodDef* summarize_conversation_def() {
  static PyMethodDef d = waiting<summarize_conversation_body>(
      "summarize_conversation",
      "summarize_conversation(model, messages, prior_summary=None)\n--\n\n"
      "Distill a list of messages into a brief running summary via `model`.\n"
      "`prior_summary` (optional) lets callers iterate \xE2\x80\x94 pass the previous summary\n"
      "and the model extends it with new turns.");
  return &d;
}

}  // namespace qv::py
