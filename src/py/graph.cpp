// quorvane.graph: StateGraph (a thin owner of the engine's builder),
// CompiledGraph (runs, streams, checkpoints, diagrams), GraphStream and Send,
// plus the adapters that run Python callables as nodes and routers.
#include "py/graph.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "graph/checkpoint.hpp"
#include "graph/checkpoint_postgres.hpp"
#include "graph/checkpoint_sqlite.hpp"
#include "graph/diagram.hpp"
#include "graph/error.hpp"
#include "graph/json_state.hpp"
#include "graph/scheduler.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/pytool.hpp"
#include "py/runtime.hpp"
#include "rt/escape.hpp"
#include "sql/pg.hpp"
#include "rt/runtime.hpp"

// GCC 12 flags coroutine frames allocated through Asio's frame allocator
// with a false -Wmismatched-new-delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::py {

namespace asio = boost::asio;
using Json = nlohmann::json;
using graph::GraphError;
using graph::JsonCompiledGraph;
using graph::JsonGraph;
using graph::NodeOutput;

struct GraphStreamSlot {
  std::mutex mu;
  std::optional<graph::GraphEventStream> stream;  // empty once the end was seen
  // A "node_error" or "interrupt" event has told the consumer how the run ends.
  bool end_told = false;
};

namespace {

constexpr const char* kModule = "quorvane.graph";

// A Python object shared by the copies of a native callable. The last copy
// may go on a thread without the lock; Ref defers the release then.
using SharedRef = std::shared_ptr<const Ref>;

SharedRef share(PyObject* obj) { return std::make_shared<const Ref>(Ref::borrow(obj)); }

PyObject* type_of(PyObject* obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj)); }

// Keys the node protocol looks up; interned once, kept for the process.
PyObject* key(const char* text) {
  PyObject* k = PyUnicode_InternFromString(text);
  if (!k) throw_api_failure();
  return k;
}

PyObject* key_sends() {
  static PyObject* k = key("__sends__");
  return k;
}
PyObject* key_goto() {
  static PyObject* k = key("__goto__");
  return k;
}
PyObject* key_update() {
  static PyObject* k = key("__update__");
  return k;
}
PyObject* key_send_goto() {
  static PyObject* k = key("goto");
  return k;
}
PyObject* key_send_update() {
  static PyObject* k = key("update");
  return k;
}

// A failed membership test counts as a missing key.
bool dict_has(PyObject* dict, PyObject* k) {
  int r = PyDict_Contains(dict, k);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

// The value under `k` (a new reference), or null when the key is absent.
Ref dict_get(PyObject* dict, PyObject* k) {
  PyObject* v = PyDict_GetItemWithError(dict, k);
  if (!v && PyErr_Occurred()) throw_pending();
  return Ref::borrow(v);
}

// ---------------------------------------------------------------------------
// Python nodes

// A broken node result; its text goes into "node `{}` failed: {}".
struct ProtocolError {
  std::string text;
};

std::vector<std::string> goto_names(PyObject* value) {
  std::vector<std::string> names;
  if (PyUnicode_Check(value)) {
    names.push_back(to_string(value));
  } else if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(value, i));
      if (PyUnicode_Check(item.get())) names.push_back(to_string(item.get()));
    }
  } else {
    throw ProtocolError{"__goto__ must be a str or list[str]"};
  }
  return names;
}

graph::Send send_from_item(PyObject* item) {
  if (auto send = try_borrow_ref<SendObject>(item)) {
    return graph::Send{(*send)->goto_, py_to_json((*send)->update.get())};
  }
  if (!PyDict_Check(item)) throw ProtocolError{"__sends__ items must be Send or dict"};
  Ref target = dict_get(item, key_send_goto());
  if (!target) throw ProtocolError{"__sends__ dict missing 'goto'"};
  std::string name = to_string(target.get());
  Ref update = dict_get(item, key_send_update());
  return graph::Send{std::move(name), update ? py_to_json(update.get()) : Json(nullptr)};
}

// Reads a node's return value by the node result protocol.
NodeOutput node_output_from_py(PyObject* result) {
  NodeOutput out;
  out.update = Json::object();
  if (result == Py_None) return out;
  if (!PyDict_Check(result)) {
    out.update["value"] = py_to_json(result);
    return out;
  }
  const bool has_sends = dict_has(result, key_sends());
  const bool has_goto = dict_has(result, key_goto());
  const bool has_update = dict_has(result, key_update());
  if (!has_sends && !has_goto && !has_update) {
    out.update = py_dict_to_json_object(result);
    return out;
  }
  if (has_update) {
    if (Ref value = dict_get(result, key_update())) {
      Json update = py_to_json(value.get());
      if (!update.is_null()) out.update = std::move(update);
    }
  }
  if (has_goto) {
    if (Ref value = dict_get(result, key_goto())) {
      std::vector<std::string> names = goto_names(value.get());
      if (!names.empty()) out.goto_ = std::move(names);
    }
  }
  if (has_sends) {
    if (Ref value = dict_get(result, key_sends())) {
      if (!PyList_Check(value.get())) throw ProtocolError{"__sends__ must be a list"};
      for (Py_ssize_t i = 0; i < PyList_Size(value.get()); ++i) {
        Ref item = Ref::borrow(PyList_GetItem(value.get(), i));
        out.sends.push_back(send_from_item(item.get()));
      }
    }
  }
  return out;
}

// A shared item as Python. An immutable value (str, int, float, bool, None)
// is made once and then shared by every state and call holding the item; a
// list or dict is made anew each time, since a node may change it in place.
Ref item_to_py(const graph::JsonItem& item) {
  if (item.value.is_structured()) return json_to_py(item.value);
  if (!item.host) {
    Ref made = json_to_py(item.value);
    PyObject* obj = made.release();
    item.host = std::shared_ptr<void>(obj, [](void* p) { release_ref(static_cast<PyObject*>(p)); });
  }
  return Ref::borrow(static_cast<PyObject*>(item.host.get()));
}

// What a list of immutable values was last handed to Python as: the list,
// the objects put in it and the chunks they came from (held, so that no
// address is reused while compared). The same list goes out again, grown by
// what was appended since, when nobody holds it any more and it still holds
// those objects: the node it was given to may have changed it in place.
struct PyListMemo {
  PyObject* list = nullptr;
  std::vector<PyObject*> objs;  // kept alive by their items' own memos
  std::vector<std::shared_ptr<const graph::JsonItemList::Chunk>> full;
  std::vector<graph::JsonItemPtr> tail;  // the items after the full chunks
  bool broken = false;  // grown part way: what it covers is not known

  ~PyListMemo() { release_ref(list); }

  // Whether the list's first objs.size() items are those this memo saw.
  bool fits(const graph::JsonItemList& items) const {
    const std::size_t n = objs.size();
    if (broken || n > items.size()) return false;
    const auto& chunks = items.chunks();
    for (std::size_t c = 0; c < full.size(); ++c) {
      if (chunks[c] != full[c]) return false;
    }
    for (std::size_t j = 0; j < tail.size(); ++j) {
      if (items[full.size() * graph::JsonItemList::kChunk + j] != tail[j]) return false;
    }
    return true;
  }

  // Nobody else holds the list and nothing was put in or taken out of it.
  bool untouched() const {
    if (Py_REFCNT(list) != 1 || PyList_Size(list) != static_cast<Py_ssize_t>(objs.size())) return false;
    for (std::size_t i = 0; i < objs.size(); ++i) {
      if (PyList_GetItem(list, static_cast<Py_ssize_t>(i)) != objs[i]) return false;
    }
    return true;
  }

  // Appends the items from objs.size() on; false when one is a container,
  // which a node may change in place and so cannot be shared.
  bool grow(const graph::JsonItemList& items) {
    for (std::size_t i = objs.size(); i < items.size(); ++i) {
      const graph::JsonItemPtr& item = items[i];
      if (item->value.is_structured()) {
        broken = true;
        return false;
      }
      Ref obj = item_to_py(*item);
      if (PyList_Append(list, obj.get()) != 0) {
        broken = true;
        throw PyErr::fetch();
      }
      objs.push_back(obj.get());
    }
    const auto& chunks = items.chunks();
    const std::size_t whole = items.size() / graph::JsonItemList::kChunk;
    for (std::size_t c = full.size(); c < whole; ++c) full.push_back(chunks[c]);
    tail.clear();
    for (std::size_t i = whole * graph::JsonItemList::kChunk; i < items.size(); ++i) tail.push_back(items[i]);
    return true;
  }
};

// A list field as a new list of its own, or the list it was handed out as
// before, grown: then the call costs what was appended.
Ref item_list_to_py(const graph::JsonItemList& items) {
  std::shared_ptr<void> held = items.host();
  auto* memo = static_cast<PyListMemo*>(held.get());
  if (memo && memo->fits(items) && memo->untouched() && memo->grow(items)) {
    if (memo->objs.size() == items.size()) return Ref::borrow(memo->list);
  }
  auto fresh = std::make_shared<PyListMemo>();
  fresh->list = Ref::checked(PyList_New(0)).release();
  if (fresh->grow(items)) {
    items.set_host(fresh);
    return Ref::borrow(fresh->list);
  }
  // Containers among the items: every call gets a list of fresh values.
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  items.for_each([&](const graph::JsonItemPtr& it) { PyList_SetItem(list.get(), i++, item_to_py(*it).release()); });
  return list;
}

// A state as a new dict, with the lock held; a state that is no object as
// its value.
Ref json_state_to_py(const graph::JsonState& state) {
  if (!state.is_object()) return item_to_py(*state.whole());
  // Nothing built here can form a cycle, and no Python code runs meanwhile.
  GcPause pause;
  Ref d = new_dict();
  for (const auto& [key, field] : state.fields()) {
    Ref value;
    if (const auto* item = std::get_if<graph::JsonItemPtr>(&field)) {
      value = item_to_py(**item);
    } else {
      value = item_list_to_py(std::get<graph::JsonItemList>(field));
    }
    Ref k = str_from(key);
    if (PyDict_SetItem(d.get(), k.get(), value.get()) != 0) throw PyErr::fetch();
  }
  return d;
}

// A returned state as a dict (json_to_py_dict's rule).
Ref json_state_to_py_dict(const graph::JsonState& state) {
  if (state.is_object()) return json_state_to_py(state);
  return json_to_py_dict(state.whole()->value);
}

// A node's result (from `result()`, which raises what the node raised) as
// its output, with the lock held; failures name the node.
template <class Get>
NodeOutput python_node_output(const std::string& name, Get&& result) {
  std::string failure;
  try {
    Ref value = result();
    return node_output_from_py(value.get());
  } catch (PyErr& e) {
    escape_unless_error(e);
    failure = py_err_to_string(std::move(e));
  } catch (ProtocolError& e) {
    failure = std::move(e.text);
  }
  throw GraphError::other(fmt::format("node `{}` failed: {}", name, failure));
}

// The node's call; a coroutine it returns is awaited on the awaiting
// caller's loop in an awaited run, else run to its end (asyncio.run).
asio::awaitable<NodeOutput> run_python_node(std::string name, SharedRef func, bool coroutine, graph::JsonState state) {
  auto call = [func = std::move(func), state = std::move(state)]() {
    Ref arg = json_state_to_py(state);
    return Ref::checked(PyObject_CallFunctionObjArgs(func->get(), arg.get(), nullptr));
  };
  auto convert = [name = std::move(name)](const auto& result) { return python_node_output(name, result); };
  if (coroutine) {
    auto op = call_coroutine_function<NodeOutput>(std::move(call), std::move(convert));
    co_return co_await std::move(op);
  }
  auto op = call_python_settled<NodeOutput>(std::move(call), std::move(convert));
  co_return co_await std::move(op);
}

graph::GraphNode<graph::JsonState> python_node(std::string name, SharedRef func) {
  const bool coroutine = detail::is_coroutine_function(func->get());
  return std::make_shared<const graph::NodeFn<graph::JsonState>>(
      [name = std::move(name), func = std::move(func), coroutine](graph::JsonState state) {
        return run_python_node(name, func, coroutine, std::move(state));
      });
}

// ---------------------------------------------------------------------------
// Python routers

[[noreturn]] void router_failed(const std::string& source, const std::string& text) {
  throw GraphError::other(fmt::format("router of `{}` failed: {}", source, text));
}

[[noreturn]] void router_bad_result(const std::string& source, const std::string& got) {
  router_failed(source, "must return a str or list[str], got " + got);
}

// The router's names, with the lock held. Anything but a name or a list of
// names fails the run: a skipped branch would look like a finished graph.
std::vector<std::string> call_python_router(const std::string& source, PyObject* func, const graph::JsonState& state) {
  Ref result;
  try {
    Ref arg = json_state_to_py(state);
    result = Ref::checked(PyObject_CallFunctionObjArgs(func, arg.get(), nullptr));
    // An async router is awaited in an awaited run, on the caller's loop; a
    // sync run refuses its coroutine below.
    if (awaited_call() && detail::is_awaitable(result.get())) result = await_if_awaitable(std::move(result));
  } catch (PyErr& e) {
    escape_unless_error(e);
    router_failed(source, py_err_to_string(std::move(e)));
  }
  std::vector<std::string> names;
  try {
    if (PyUnicode_Check(result.get())) {
      names.push_back(to_string(result.get()));
    } else if (PyList_Check(result.get())) {
      for (Py_ssize_t i = 0; i < PyList_Size(result.get()); ++i) {
        Ref item = Ref::borrow(PyList_GetItem(result.get(), i));
        if (!PyUnicode_Check(item.get())) {
          router_bad_result(source, "a list item of type " + type_qualname(type_of(item.get())));
        }
        names.push_back(to_string(item.get()));
      }
    } else {
      router_bad_result(source, type_qualname(type_of(result.get())));
    }
  } catch (PyErr& e) {
    router_failed(source, py_err_to_string(std::move(e)));
  }
  return names;
}

graph::GraphRouter<graph::JsonState> python_router(std::string source, SharedRef func) {
  return std::make_shared<const graph::RouterFn<graph::JsonState>>(
      [source = std::move(source), func = std::move(func)](const graph::JsonState& state) {
        // Routers are synchronous and run on a runtime worker: the call goes
        // to the blocking pool, and the worker hands its duty on meanwhile.
        // The wait stops with the run (a stopped stream), which reaches it
        // only through the stop token in scope.
        auto job = [source, func, state]() { return call_python_router(source, func->get(), state); };
        std::optional<rt::CancelToken> stop;
        if (const rt::CancelToken* in_scope = rt::current_stop()) stop = *in_scope;
        const std::function<bool()> stopped = [stop] { return stop && stop->is_cancelled(); };
        return rt::block_on(call_python(std::move(job)), stop ? &stopped : nullptr);
      });
}

// ---------------------------------------------------------------------------
// Arguments and results

PyObject* dict_param(PyObject* obj) {
  if (!PyDict_Check(obj)) throw PyErr::wrong_class(type_of(obj), "PyDict");
  return obj;
}

// An engine operation whose GraphError is raised as `exc` with the error's
// text; `finish` converts its result.
template <class T, class F>
Call run_engine(asio::awaitable<T> op, PyObject* exc, F finish) {
  return Call::wait(std::move(op), std::move(finish)).on_error([exc](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const GraphError& g) {
      throw_error(exc, g.display());
    } catch (...) {
    }
  });
}

Ref graph_event_to_dict(graph::GraphEvent event) {
  Ref d = new_dict();
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, graph::GraphStart>) {
          dict_set_str(d.get(), "type", "graph_start");
          dict_set_str(d.get(), "thread_id", e.thread_id);
        } else if constexpr (std::is_same_v<E, graph::NodeStart>) {
          dict_set_str(d.get(), "type", "node_start");
          dict_set_str(d.get(), "node", e.node);
          dict_set_u64(d.get(), "step", e.step);
        } else if constexpr (std::is_same_v<E, graph::NodeEnd>) {
          dict_set_str(d.get(), "type", "node_end");
          dict_set_str(d.get(), "node", e.node);
          dict_set_u64(d.get(), "step", e.step);
          dict_set(d.get(), "update", json_to_py(e.update));
        } else if constexpr (std::is_same_v<E, graph::NodeError>) {
          dict_set_str(d.get(), "type", "node_error");
          dict_set_str(d.get(), "node", e.node);
          dict_set_u64(d.get(), "step", e.step);
          dict_set_str(d.get(), "error", e.error);
        } else if constexpr (std::is_same_v<E, graph::Interrupt>) {
          dict_set_str(d.get(), "type", "interrupt");
          dict_set_str(d.get(), "node", e.node);
          dict_set_u64(d.get(), "step", e.step);
          dict_set(d.get(), "payload", json_to_py(e.payload));
        } else {
          dict_set_str(d.get(), "type", "graph_end");
          dict_set_str(d.get(), "thread_id", e.thread_id);
          dict_set_u64(d.get(), "steps", e.steps);
        }
      },
      event);
  return d;
}

Ref history_to_py(const std::vector<graph::HistoryEntry>& entries) {
  Ref list = new_list();
  for (const auto& e : entries) {
    Ref d = new_dict();
    dict_set_str(d.get(), "thread_id", e.thread_id);
    dict_set_u64(d.get(), "step", e.step);
    dict_set(d.get(), "state", json_to_py(e.state));
    dict_set_str_list(d.get(), "next_nodes", e.next_nodes);
    if (e.pending_interrupt) {
      Json pending = Json::object();
      pending["node"] = e.pending_interrupt->node;
      pending["payload"] = e.pending_interrupt->payload;
      dict_set(d.get(), "pending_interrupt", json_to_py(pending));
    } else {
      dict_set(d.get(), "pending_interrupt", none());
    }
    dict_set_u64(d.get(), "ts_ms", e.ts_ms);
    list_append(list.get(), d.get());
  }
  return list;
}

// ---------------------------------------------------------------------------
// StateGraph

constexpr const char* kCompiledText = "graph already compiled";

JsonGraph& building(Exclusive<StateGraphObject>& me) {
  if (!me->builder) throw_error(PyExc_RuntimeError, kCompiledText);
  return *me->builder;
}

Ref state_graph_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.__new__", {"max_parallel", "recursion_limit"}, 0);
  auto a = sig.bind(args, kwargs);
  std::uint64_t max_parallel = a.given(0) ? a.convert(0, to_u64) : 16;
  std::uint64_t recursion_limit = a.given(1) ? a.convert(1, to_u64) : 25;
  if (max_parallel == 0) max_parallel = 1;
  return init_class_object(StateGraphObject{graph::make_json_graph(max_parallel, recursion_limit)}, type);
}

Ref state_graph_add_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.add_node", {"name", "func"}, 2);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<StateGraphObject>(self);
  std::string name = a.convert(0, to_string);
  SharedRef func = share(a.raw(1));
  JsonGraph& g = building(me);
  g.add_node(name, python_node(name, std::move(func)));
  return none();
}

Ref state_graph_add_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.add_edge", {"from", "to"}, 2);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<StateGraphObject>(self);
  std::string from = a.convert(0, to_string);
  std::string to = a.convert(1, to_string);
  building(me).add_edge(std::move(from), std::move(to));
  return none();
}

Ref state_graph_add_conditional_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.add_conditional_edges", {"from", "router"}, 2);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<StateGraphObject>(self);
  std::string from = a.convert(0, to_string);
  SharedRef router = share(a.raw(1));
  JsonGraph& g = building(me);
  g.add_conditional_edges(from, python_router(from, std::move(router)));
  return none();
}

Ref state_graph_add_subgraph(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.add_subgraph", {"name", "sub"}, 2);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<StateGraphObject>(self);
  std::string name = a.convert(0, to_string);
  auto sub = a.convert(1, [](PyObject* o) { return borrow_ref<CompiledGraphObject>(o); });
  graph::add_subgraph(building(me), std::move(name), sub->inner);
  return none();
}

template <void (JsonGraph::*Record)(std::string)>
Ref state_graph_name_method(const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<StateGraphObject>(self);
  std::string node = a.convert(0, to_string);
  (building(me).*Record)(std::move(node));
  return none();
}

Ref state_graph_set_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.set_entry", {"node"}, 1);
  return state_graph_name_method<&JsonGraph::set_entry>(sig, self, args, kwargs);
}

Ref state_graph_interrupt_before(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.interrupt_before", {"node"}, 1);
  return state_graph_name_method<&JsonGraph::interrupt_before>(sig, self, args, kwargs);
}

Ref state_graph_interrupt_after(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.interrupt_after", {"node"}, 1);
  return state_graph_name_method<&JsonGraph::interrupt_after>(sig, self, args, kwargs);
}

Ref state_graph_compile(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("StateGraph.compile", {"checkpointer"}, 0);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<StateGraphObject>(self);
  std::optional<std::shared_ptr<graph::Checkpointer>> store = a.convert_opt(0, checkpointer_from_py);
  // Spent from here on, whatever the outcome.
  std::optional<JsonGraph> builder = std::move(me->builder);
  me->builder.reset();
  if (!builder) throw_error(PyExc_RuntimeError, kCompiledText);
  std::optional<JsonCompiledGraph> compiled;
  try {
    compiled.emplace(graph::compile(std::move(*builder)));
  } catch (const GraphError& e) {
    throw_error(PyExc_RuntimeError, e.display());
  }
  if (store) compiled->checkpointer = std::move(*store);
  return new_class_object(CompiledGraphObject{std::move(*compiled)});
}

Ref state_graph_to_mermaid(PyObject* self) {
  auto me = borrow_ref<StateGraphObject>(self);
  if (!me->builder) throw_error(PyExc_RuntimeError, "graph already compiled \xe2\x80\x94 use CompiledGraph.to_mermaid");
  return str_from(graph::render_state_graph_mermaid(graph::graph_outline(*me->builder)));
}

Ref state_graph_to_ascii(PyObject* self) {
  auto me = borrow_ref<StateGraphObject>(self);
  if (!me->builder) throw_error(PyExc_RuntimeError, "graph already compiled \xe2\x80\x94 use CompiledGraph.to_ascii");
  return str_from(graph::render_state_graph_ascii(graph::graph_outline(*me->builder)));
}

// ---------------------------------------------------------------------------
// CompiledGraph

struct StartArgs {
  Json state;
  std::optional<std::string> thread_id;
};

// state, then thread_id: both checked before the state is converted.
StartArgs start_args(const Signature::Args& a) {
  PyObject* state = a.convert(0, dict_param);
  std::optional<std::string> thread_id = a.convert_opt(1, to_string);
  return StartArgs{py_dict_to_json_object(state), std::move(thread_id)};
}

Ref state_to_py(graph::JsonState& out) { return json_state_to_py_dict(out); }

Call compiled_invoke(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CompiledGraph.invoke", {"state", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  StartArgs in = start_args(a);
  auto op = graph::run_graph_from_start<graph::JsonState>(me->inner, std::move(in.state), std::move(in.thread_id));
  return run_engine(std::move(op), PyExc_RuntimeError, &state_to_py);
}

Call compiled_resume(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CompiledGraph.resume", {"thread_id", "update"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  std::string thread_id = a.convert(0, to_string);
  Json update = Json::object();
  if (a.present(1)) update = py_dict_to_json_object(a.convert(1, dict_param));
  auto op = graph::resume_graph<graph::JsonState>(me->inner, std::move(thread_id), std::move(update));
  return run_engine(std::move(op), PyExc_RuntimeError, &state_to_py);
}

// One event of an async graph stream, or how the stream ended.
struct StreamStep {
  std::optional<graph::GraphEvent> event;
  std::optional<GraphError> failure;
};

asio::awaitable<StreamStep> next_graph_step(std::shared_ptr<GraphStreamSlot> slot) {
  StreamStep step;
  try {
    auto next = slot->stream->next();
    step.event = co_await std::move(next);
  } catch (const GraphError& e) {
    step.failure = e;
  } catch (...) {
    // A cancelled ask stops the run, as Ctrl-C stops a sync stream's run.
    if (rt::is_cancellation(std::current_exception())) slot->stream->stop();
    throw;
  }
  co_return step;
}

// As graph_stream_next, for `async for`.
class GraphStreamSource final : public AsyncSource {
 public:
  explicit GraphStreamSource(std::shared_ptr<GraphStreamSlot> slot) : slot_(std::move(slot)) {}

  Call next() override {
    auto guard = one_ask_at_a_time(waiting_);
    if (!slot_->stream) stop_async_iteration();
    auto op = next_graph_step(slot_);
    auto slot = slot_;
    return Call::wait(std::move(op), [slot](StreamStep& step) -> Ref {
             if (!step.event) {
               std::lock_guard lk(slot->mu);
               slot->stream.reset();
             } else if (std::holds_alternative<graph::NodeError>(*step.event) ||
                        std::holds_alternative<graph::Interrupt>(*step.event)) {
               slot->end_told = true;
             }
             if (step.failure && !slot->end_told) throw_error(PyExc_RuntimeError, step.failure->display());
             if (!step.event) stop_async_iteration();
             return graph_event_to_dict(std::move(*step.event));
           })
        .keep(std::move(guard));
  }

 private:
  std::shared_ptr<GraphStreamSlot> slot_;
  std::shared_ptr<bool> waiting_ = std::make_shared<bool>(false);
};

Ref compiled_stream(PyObject* self, PyObject* args, PyObject* kwargs, StreamMode mode) {
  static const Signature sig("CompiledGraph.stream", {"state", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  StartArgs in = start_args(a);
  auto slot = std::make_shared<GraphStreamSlot>();
  // Detached: the run goes on to its end even when the stream is dropped.
  slot->stream.emplace(
      graph::start_graph_stream<graph::JsonState>(me->inner, std::move(in.state), std::move(in.thread_id)));
  if (mode == StreamMode::Async) return new_async_stream(std::make_shared<GraphStreamSource>(std::move(slot)));
  return new_class_object(GraphStreamObject{ProcessBound<GraphStreamSlot>(std::move(slot))});
}

asio::awaitable<std::uint64_t> rewind_op(std::shared_ptr<graph::Checkpointer> store, std::string thread_id,
                                         std::uint64_t step) {
  auto op = store->rewind_to(std::move(thread_id), step);
  co_return co_await std::move(op);
}

asio::awaitable<std::uint64_t> fork_op(std::shared_ptr<graph::Checkpointer> store, std::string thread_id,
                                       std::uint64_t step, std::string new_thread_id) {
  auto op = store->fork_at(std::move(thread_id), step, std::move(new_thread_id));
  co_return co_await std::move(op);
}

asio::awaitable<int> clear_op(std::shared_ptr<graph::Checkpointer> store, std::string thread_id) {
  auto op = store->clear(std::move(thread_id));
  co_await std::move(op);
  co_return 0;
}

Call compiled_state_history(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CompiledGraph.state_history", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  std::string thread_id = a.convert(0, to_string);
  auto op = graph::load_state_history(me->inner.checkpointer, std::move(thread_id));
  return run_engine(std::move(op), PyExc_RuntimeError,
                    [](std::vector<graph::HistoryEntry>& entries) { return history_to_py(entries); });
}

asio::awaitable<std::optional<graph::HistoryEntry>> latest_entry(std::shared_ptr<graph::Checkpointer> store,
                                                                 std::string thread_id) {
  auto op = store->latest(std::move(thread_id));
  std::optional<graph::Checkpoint> c = co_await std::move(op);
  if (!c) co_return std::nullopt;
  Json state;
  try {
    state = graph::decode_json_state(c->state);
  } catch (const GraphError& e) {
    throw GraphError::checkpoint("decode state: " + e.detail());
  }
  co_return graph::HistoryEntry{std::move(c->thread_id), c->step, std::move(state), std::move(c->next_nodes),
                                std::move(c->pending_interrupt), c->ts_ms};
}

Call compiled_get_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CompiledGraph.get_state", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  std::string thread_id = a.convert(0, to_string);
  auto op = latest_entry(me->inner.checkpointer, std::move(thread_id));
  return run_engine(std::move(op), PyExc_RuntimeError, [](std::optional<graph::HistoryEntry>& entry) {
    if (!entry) return none();
    std::vector<graph::HistoryEntry> one;
    one.push_back(std::move(*entry));
    Ref list = history_to_py(one);
    return Ref::borrow(PyList_GetItem(list.get(), 0));
  });
}

Call compiled_rewind_to(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CompiledGraph.rewind_to", {"thread_id", "target_step"}, 2);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  std::string thread_id = a.convert(0, to_string);
  std::uint64_t step = a.convert(1, to_u64);
  auto op = rewind_op(me->inner.checkpointer, std::move(thread_id), step);
  return run_engine(std::move(op), PyExc_ValueError, [](std::uint64_t& n) { return uint_from(n); });
}

Call compiled_fork_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CompiledGraph.fork_at", {"thread_id", "source_step", "new_thread_id"}, 3);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  std::string thread_id = a.convert(0, to_string);
  std::uint64_t step = a.convert(1, to_u64);
  std::string new_thread_id = a.convert(2, to_string);
  auto op = fork_op(me->inner.checkpointer, std::move(thread_id), step, std::move(new_thread_id));
  return run_engine(std::move(op), PyExc_ValueError, [](std::uint64_t& n) { return uint_from(n); });
}

Call compiled_clear_thread(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CompiledGraph.clear_thread", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<CompiledGraphObject>(self);
  std::string thread_id = a.convert(0, to_string);
  auto op = clear_op(me->inner.checkpointer, std::move(thread_id));
  return run_engine(std::move(op), PyExc_RuntimeError, [](int&) { return none(); });
}

Ref compiled_to_mermaid(PyObject* self) {
  auto me = borrow_ref<CompiledGraphObject>(self);
  return str_from(graph::render_state_graph_mermaid(graph::graph_outline(*me->inner.graph)));
}

Ref compiled_to_ascii(PyObject* self) {
  auto me = borrow_ref<CompiledGraphObject>(self);
  return str_from(graph::render_state_graph_ascii(graph::graph_outline(*me->inner.graph)));
}

// ---------------------------------------------------------------------------
// GraphStream

Ref graph_stream_iter(PyObject* self) {
  auto me = borrow_ref<GraphStreamObject>(self);
  return Ref::borrow(self);
}

Ref graph_stream_next(PyObject* self) {
  auto me = borrow_mut<GraphStreamObject>(self);
  std::shared_ptr<GraphStreamSlot> slot = me->rx.here("this graph stream");
  std::optional<graph::GraphEvent> event;
  std::optional<GraphError> failure;
  std::exception_ptr aborted;
  Interrupts interrupts;
  {
    GilRelease unlocked;
    std::lock_guard lk(slot->mu);
    if (slot->stream) {
      try {
        if (auto got = block_on_watched(slot->stream->next(), interrupts)) event = std::move(*got);
      } catch (const GraphError& e) {
        if (!slot->end_told) failure = e;
      } catch (const rt::Escape&) {
        aborted = std::current_exception();
      }
      // Ended, or interrupted: the stream is over. An interrupted run is
      // stopped (Ctrl-C stops the work); a dropped stream's run goes on.
      if (!event && interrupts.interrupted()) slot->stream->stop();
      if (!event) slot->stream.reset();
      if (event && (std::holds_alternative<graph::NodeError>(*event) || std::holds_alternative<graph::Interrupt>(*event)))
        slot->end_told = true;
    }
  }
  interrupts.raise_if_interrupted();
  if (aborted) std::rethrow_exception(aborted);
  // A run that failed without an event saying so (recursion limit, unknown
  // node, reducer or checkpoint failure) ends its stream with its error,
  // once; node failures and interrupts end it normally after their event.
  if (failure) throw_error(PyExc_RuntimeError, failure->display());
  if (!event) throw_error(PyExc_StopIteration, "graph stream exhausted");
  return graph_event_to_dict(std::move(*event));
}

// ---------------------------------------------------------------------------
// Send

Ref send_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Send.__new__", {"goto", "update"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string target = a.convert(0, to_string);
  return init_class_object(SendObject{std::move(target), Ref::borrow(a.raw(1))}, type);
}

Ref send_repr(PyObject* self) {
  auto me = borrow_ref<SendObject>(self);
  std::string update = "?";
  if (Ref text = Ref::steal(PyObject_Str(me->update.get()))) {
    update = lossy_utf8(text.get());
  } else {
    PyErr_Clear();
  }
  return str_from(fmt::format("Send(goto='{}', update={})", me->goto_, update));
}

// ---------------------------------------------------------------------------
// SqliteCheckpointer, PostgresCheckpointer

std::optional<std::uint64_t> keep_last_arg(const Signature::Args& a, std::size_t i) {
  return a.convert_opt(i, to_u64);
}

// Builds a store with the lock released; its GraphError is a RuntimeError.
template <class F>
std::shared_ptr<graph::DurableCheckpointer> open_store(F fn) {
  std::shared_ptr<graph::DurableCheckpointer> store;
  std::optional<GraphError> failure;
  {
    GilRelease unlocked;
    try {
      store = fn();
    } catch (const GraphError& e) {
      failure = e;
    }
  }
  if (failure) throw_error(PyExc_RuntimeError, failure->display());
  return store;
}

Ref sqlite_checkpointer_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SqliteCheckpointer.open", {"path", "keep_last"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  std::optional<std::uint64_t> keep_last = keep_last_arg(a, 1);
  auto store = open_store([&] { return graph::open_sqlite_checkpointer(path, keep_last); });
  return new_class_object(SqliteCheckpointerObject{std::move(store), std::move(path)});
}

Ref postgres_checkpointer_connect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PostgresCheckpointer.connect", {"dsn", "keep_last"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string dsn = a.convert_secret(0, to_string);
  std::optional<std::uint64_t> keep_last = keep_last_arg(a, 1);
  auto store = open_store([&] { return graph::connect_postgres_checkpointer(dsn, keep_last); });
  const sql::PgTarget t = sql::pg_target(dsn);
  std::string target = fmt::format("database='{}'", t.dbname);
  if (const std::string& host = t.host.empty() ? t.hostaddr : t.host; !host.empty())
    target += fmt::format(", host='{}'", host);
  if (!t.port.empty()) target += fmt::format(", port={}", t.port);
  return new_class_object(PostgresCheckpointerObject{std::move(store), std::move(target)});
}

template <class T>
Call checkpointer_threads(PyObject* self) {
  auto store = borrow_ref<T>(self)->inner;
  auto op = store->threads();
  return run_engine(std::move(op), PyExc_RuntimeError, [](auto& ids) {
    Ref list = new_list();
    for (const auto& id : ids) list_append(list.get(), str_from(id).get());
    return list;
  });
}

Ref sqlite_checkpointer_repr(PyObject* self) {
  auto me = borrow_ref<SqliteCheckpointerObject>(self);
  return str_from(fmt::format("SqliteCheckpointer(path='{}')", me->path));
}

Ref postgres_checkpointer_repr(PyObject* self) {
  auto me = borrow_ref<PostgresCheckpointerObject>(self);
  return str_from(fmt::format("PostgresCheckpointer({})", me->target));
}

// ---------------------------------------------------------------------------
// Docs

constexpr const char* kStateGraphDoc =
    "Python StateGraph builder. State is always a JSON object (`dict`).\n"
    "\n"
    "Nodes are Python callables or compiled subgraphs, joined by plain and\n"
    "conditional edges; `compile()` freezes the definition into a `CompiledGraph`.";

constexpr const char* kAddNodeDoc =
    "add_node($self, name, func)\n--\n\n"
    "`func` is any Python callable `dict -> dict` (or returning None for an empty\n"
    "update). Its return value is read in priority order:\n"
    "- `None`: an empty update; the node's edges decide what runs next.\n"
    "- a dict holding any of `\"__sends__\"`, `\"__goto__\"` or `\"__update__\"`: a\n"
    "  structured `NodeOutput`. `\"__sends__\"` is a list of `Send` instances (or\n"
    "  dicts with `\"goto\"` and `\"update\"`) that fan out parallel sub-invocations,\n"
    "  each with its own state; `\"__goto__\"` is a list of explicit successors;\n"
    "  `\"__update__\"` is the state delta dict.\n"
    "- any other dict: the state delta.";

constexpr const char* kAddSubgraphDoc =
    "add_subgraph($self, name, sub)\n--\n\n"
    "Embed a `CompiledGraph` as a single node in this graph. When the\n"
    "parent reaches `name`, the subgraph runs to completion on the current\n"
    "parent state; its final state becomes the node's update.\n"
    "\n"
    "```python\n"
    "team = StateGraph()\n"
    "team.add_node(\"research\", research)\n"
    "team.add_node(\"write\", write)\n"
    "team.set_entry(\"research\")\n"
    "team.add_edge(\"research\", \"write\")\n"
    "parent.add_subgraph(\"team\", team.compile())\n"
    "parent.add_edge(\"coordinator\", \"team\")\n"
    "```";

constexpr const char* kInvokeDoc =
    "invoke($self, state, thread_id=None)\n--\n\n"
    "Synchronously run the graph. Releases the GIL for the duration.";

constexpr const char* kResumeDoc =
    "resume($self, thread_id, update=None)\n--\n\n"
    "Resume an interrupted graph. `update` is merged into the checkpointed state\n"
    "via the reducer before execution continues.";

constexpr const char* kStreamDoc =
    "stream($self, state, thread_id=None)\n--\n\n"
    "Start streaming graph execution. Returns a `GraphStream` that is both an\n"
    "iterator (`for ev in compiled.stream(state)`) and iterable. Each yielded\n"
    "item is a `dict` describing one `GraphEvent`.";

constexpr const char* kStateHistoryDoc =
    "state_history($self, thread_id)\n--\n\n"
    "List every checkpoint for `thread_id` in step order. Each entry is\n"
    "a dict: `{step, state, next_nodes, pending_interrupt, ts_ms}`.\n"
    "Useful for UIs (\"show me the trajectory\"), debugging (\"what was\n"
    "state at step 3?\"), and fork-point selection.";

constexpr const char* kRewindDoc =
    "rewind_to($self, thread_id, target_step)\n--\n\n"
    "Drop checkpoints with `step > target_step`. The retained checkpoint\n"
    "at `target_step` becomes the new latest; next `resume()` picks up\n"
    "from there. Returns the number of checkpoints dropped. Raises\n"
    "`ValueError` if `thread_id` has no checkpoint at `target_step`.";

constexpr const char* kForkDoc =
    "fork_at($self, thread_id, source_step, new_thread_id)\n--\n\n"
    "Copy `thread_id` checkpoints with `step <= source_step` into\n"
    "`new_thread_id`. The new thread becomes an independent timeline\n"
    "branching off the original at `source_step`. Returns the number\n"
    "of checkpoints copied. Raises `ValueError` if `thread_id` has no\n"
    "checkpoint at `source_step` OR `new_thread_id` already has checkpoints.";

constexpr const char* kClearDoc =
    "clear_thread($self, thread_id)\n--\n\n"
    "Drop ALL checkpoints for `thread_id`. Use for GDPR \"delete this\n"
    "session\" or resetting a stuck thread.";

constexpr const char* kGraphStreamDoc =
    "Python-facing graph event stream. Wraps the receiving end of the run's event\n"
    "channel; each `__next__` waits for the next event with the GIL released and\n"
    "converts it into a `dict`.";

constexpr const char* kSendDoc =
    "Fan-out command: run `goto` with a per-invocation state override. Return\n"
    "these in a node's `\"__sends__\"` list to trigger map-reduce-style parallel\n"
    "sub-invocations.\n"
    "\n"
    "```python\n"
    "def split(state):\n"
    "    items = state[\"items\"]\n"
    "    return {\n"
    "        \"__update__\": {\"items\": items},\n"
    "        \"__sends__\": [Send(\"worker\", {\"item\": x}) for x in items],\n"
    "    }\n"
    "```";

constexpr const char* kCompileDoc =
    "compile($self, checkpointer=None)\n--\n\n"
    "Compile the graph. Moves ownership \xe2\x80\x94 subsequent `add_*` calls raise.\n"
    "\n"
    "`checkpointer`: a `SqliteCheckpointer` or `PostgresCheckpointer` that keeps\n"
    "every run's checkpoints (shared by any graphs and processes given it; threads\n"
    "are keyed by thread id alone), or None for a fresh in-memory store of this\n"
    "graph's own. Returns the `CompiledGraph`. Raises `TypeError` for another\n"
    "kind of `checkpointer` and `RuntimeError` when the definition does not\n"
    "compile or was compiled already.";

constexpr const char* kGetStateDoc =
    "get_state($self, thread_id)\n--\n\n"
    "The latest checkpoint of `thread_id` as one `state_history` dict\n"
    "(`{thread_id, step, state, next_nodes, pending_interrupt, ts_ms}`), or None\n"
    "when the thread has none. Reads only the latest checkpoint, however long the\n"
    "history. Raises `RuntimeError` when the stored checkpoint is damaged or its\n"
    "state does not decode.";

constexpr const char* kSqliteCheckpointerDoc =
    "Durable checkpoints in one SQLite file (write-ahead log). Any number of\n"
    "graphs, agents and processes may share the file: each checkpoint is one\n"
    "transaction, and writers wait for each other instead of failing. A\n"
    "checkpoint is stored as what changed since the thread's previous one, so\n"
    "a thread's file grows with what its steps add; every read still returns\n"
    "whole checkpoints. Open with `SqliteCheckpointer.open(path)`.";

constexpr const char* kSqliteOpenDoc =
    "open(path, keep_last=None)\n--\n\n"
    "Open the SQLite file at `path`, creating it and its tables when missing.\n"
    "`keep_last`: keep only that many of each thread's newest checkpoints (None\n"
    "keeps all). Returns the `SqliteCheckpointer`. Raises `RuntimeError` when the\n"
    "file is no SQLite database, holds checkpoint tables of another shape or a\n"
    "newer schema version (nothing is written then), or cannot be opened.";

constexpr const char* kPostgresCheckpointerDoc =
    "Durable checkpoints in PostgreSQL, over a pool of connections. Any number\n"
    "of workers may share the database and resume each other's threads; the\n"
    "writers of one thread take turns. Stored as what changed since the\n"
    "thread's previous checkpoint, read back whole. Connect with\n"
    "`PostgresCheckpointer.connect(dsn)`.";

constexpr const char* kPostgresConnectDoc =
    "connect(dsn, keep_last=None)\n--\n\n"
    "Open a pool for the libpq `dsn` (`postgresql://user:password@host:port/db`\n"
    "or key=value), connect once and create the tables when missing.\n"
    "`keep_last`: keep only that many of each thread's newest checkpoints.\n"
    "Returns the `PostgresCheckpointer`. Raises `RuntimeError` when no server\n"
    "answers within the connect time-out (10 s unless the DSN sets\n"
    "`connect_timeout`), or the tables have another shape or a newer schema\n"
    "version. No error text or repr holds the DSN's password.";

constexpr const char* kThreadsDoc =
    "threads($self)\n--\n\n"
    "The thread ids that have checkpoints, in the order of their first\n"
    "checkpoint. Returns a list of str. Raises `RuntimeError` when the database\n"
    "fails.";

}  // namespace

Ref json_to_py_dict(const Json& value) {
  if (value.is_object()) return json_to_py(value);
  Ref d = new_dict();
  dict_set(d.get(), "value", json_to_py(value));
  return d;
}

std::shared_ptr<graph::Checkpointer> checkpointer_from_py(PyObject* obj) {
  if (auto s = try_borrow_ref<SqliteCheckpointerObject>(obj)) return (*s)->inner;
  if (auto p = try_borrow_ref<PostgresCheckpointerObject>(obj)) return (*p)->inner;
  throw PyErr::wrong_class(type_of(obj), "SqliteCheckpointer | PostgresCheckpointer");
}

// ---------------------------------------------------------------------------
// Class descriptors

template <>
ClassDef& class_def<StateGraphObject>() {
  static ClassDef d = [] {
    ClassDef c =
        make_class<StateGraphObject>("StateGraph", kModule, "(max_parallel=16, recursion_limit=25)", kStateGraphDoc);
    c.slots = {slot_new<state_graph_new>()};
    c.methods = {
        method<state_graph_add_node>("add_node", kAddNodeDoc),
        method<state_graph_add_edge>("add_edge", "add_edge($self, from, to)\n--\n\n"
            "Run `to` after `from`.\n"
            "\n"
            "Args:\n"
            "    from: a node's name, or `START`.\n"
            "    to: a node's name, or `END`.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the graph is already compiled."),
        method<state_graph_add_conditional_edges>(
            "add_conditional_edges",
            "add_conditional_edges($self, from, router)\n--\n\n"
            "Conditional edges: `router` is a Python callable `dict -> str | list[str]`."),
        method<state_graph_add_subgraph>("add_subgraph", kAddSubgraphDoc),
        method<state_graph_set_entry>("set_entry", "set_entry($self, node)\n--\n\n"
            "Make `node` the first node to run (as `add_edge(START, node)` does).\n"
            "\n"
            "Args:\n"
            "    node: the name of the node to start with.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the graph is already compiled."),
        method<state_graph_interrupt_before>("interrupt_before", "interrupt_before($self, node)\n--\n\n"
            "Stop each run just before `node`: the call raises RuntimeError \"interrupted\n"
            "at node `node`\", and with a `thread_id` the state is checkpointed so that\n"
            "`CompiledGraph.resume(thread_id)` goes on from there.\n"
            "\n"
            "Args:\n"
            "    node: the name of the node to stop before.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the graph is already compiled."),
        method<state_graph_interrupt_after>("interrupt_after", "interrupt_after($self, node)\n--\n\n"
            "Stop each run just after `node` has run, as `interrupt_before` does before\n"
            "it; `CompiledGraph.resume(thread_id)` goes on with the next nodes.\n"
            "\n"
            "Args:\n"
            "    node: the name of the node to stop after.\n"
            "\n"
            "Raises:\n"
            "    RuntimeError: the graph is already compiled."),
        method<state_graph_compile>("compile", kCompileDoc),
        method_noargs<state_graph_to_mermaid>(
            "to_mermaid",
            "to_mermaid($self)\n--\n\n"
            "Render the graph as a Mermaid `graph TD` flowchart string. Conditional\n"
            "edges appear as dashed arrows to a `{?}` diamond \xe2\x80\x94 concrete targets\n"
            "only known at runtime."),
        method_noargs<state_graph_to_ascii>(
            "to_ascii", "to_ascii($self)\n--\n\nRender the graph as a plain-text adjacency listing."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<CompiledGraphObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<CompiledGraphObject>("CompiledGraph", kModule, nullptr,
                                                 "A runnable graph, made by `StateGraph.compile()` (it has no\n"
                                                 "constructor). `invoke` runs it to the end, `stream` yields its events,\n"
                                                 "and with a `thread_id` every step is checkpointed, so that an\n"
                                                 "interrupted run can `resume` and a thread's history can be read,\n"
                                                 "rewound or forked.\n"
                                                 "\n"
                                                 "```python\n"
                                                 "g = StateGraph()\n"
                                                 "g.add_node(\"greet\", lambda state: {\"greeting\": f\"hi {state['name']}\"})\n"
                                                 "g.add_edge(START, \"greet\")\n"
                                                 "g.add_edge(\"greet\", END)\n"
                                                 "g.compile().invoke({\"name\": \"Ada\"})  # {'greeting': 'hi Ada', 'name': 'Ada'}\n"
                                                 "```");
    c.methods = {
        waiting<compiled_invoke>("invoke", kInvokeDoc),
        waiting<compiled_resume>("resume", kResumeDoc),
        streaming<compiled_stream>("stream", kStreamDoc),
        waiting<compiled_state_history>("state_history", kStateHistoryDoc),
        waiting<compiled_get_state>("get_state", kGetStateDoc),
        waiting<compiled_rewind_to>("rewind_to", kRewindDoc),
        waiting<compiled_fork_at>("fork_at", kForkDoc),
        waiting<compiled_clear_thread>("clear_thread", kClearDoc),
        method_noargs<compiled_to_mermaid>(
            "to_mermaid", "to_mermaid($self)\n--\n\nRender the compiled graph as Mermaid `graph TD`."),
        method_noargs<compiled_to_ascii>(
            "to_ascii", "to_ascii($self)\n--\n\nPlain-text adjacency listing of the compiled graph."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<GraphStreamObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<GraphStreamObject>("GraphStream", kModule, nullptr, kGraphStreamDoc);
    c.slots = {slot_iter<graph_stream_iter>(), slot_next<graph_stream_next>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SqliteCheckpointerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SqliteCheckpointerObject>("SqliteCheckpointer", kModule, nullptr, kSqliteCheckpointerDoc);
    c.slots = {slot_repr<sqlite_checkpointer_repr>()};
    c.methods = {
        static_method<sqlite_checkpointer_open>("open", kSqliteOpenDoc),
        waiting_noargs<checkpointer_threads<SqliteCheckpointerObject>>("threads", kThreadsDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PostgresCheckpointerObject>() {
  static ClassDef d = [] {
    ClassDef c =
        make_class<PostgresCheckpointerObject>("PostgresCheckpointer", kModule, nullptr, kPostgresCheckpointerDoc);
    c.slots = {slot_repr<postgres_checkpointer_repr>()};
    c.methods = {
        static_method<postgres_checkpointer_connect>("connect", kPostgresConnectDoc),
        waiting_noargs<checkpointer_threads<PostgresCheckpointerObject>>("threads", kThreadsDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SendObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SendObject>("Send", kModule, "(goto, update)", kSendDoc);
    // Both fields stay private: the constructor and the text form are all
    // Python sees.
    c.slots = {slot_new<send_new>(), slot_repr<send_repr>()};
    return c;
  }();
  return d;
}

}  // namespace qv::py

#pragma GCC diagnostic pop
