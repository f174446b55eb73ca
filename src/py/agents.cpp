// quorvane.agents: ReactAgent (runs and streams), AgentEventStream,
// TextReActAgent, TextReactEventStream, SupervisorAgent and
// PlanAndExecuteAgent; quorvane.deep_agent: create_deep_agent.
#include "py/agents.hpp"

#include <algorithm>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents/plan_execute.hpp"
#include "agents/react_stream.hpp"
#include "agents/thread.hpp"
#include "core/list_parser.hpp"
#include "core/message_text.hpp"
#include "core/skill_loader.hpp"
#include "graph/error.hpp"
#include "json/writer.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/graph.hpp"
#include "py/model_arg.hpp"
#include "py/runtime.hpp"
#include "py/stream_recv.hpp"
#include "py/tools.hpp"
#include "rt/channel.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/stream.hpp"
#include "rt/task_set.hpp"
#include "text/unicode.hpp"
#include "trace/trace.hpp"
#include "tools-utils/planning.hpp"
#include "tools-utils/vfs.hpp"

// GCC 12 flags coroutine frames allocated through Asio's frame allocator
// with a false -Wmismatched-new-delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::py {

namespace asio = boost::asio;
using core::Message;
using graph::GraphError;
using Json = nlohmann::json;

// What a stream's channel carries: an event, or how the run failed (the
// last item).
template <class Event>
using StreamItem = std::variant<Event, std::exception_ptr>;

template <class Event>
struct EventSlot : ReaderSlot<rt::Receiver<StreamItem<Event>>> {
  // The pump runs where __next__ waits, so the hand-over wakes no thread.
  rt::SeatPtr seat = std::make_shared<rt::ConsumerSeat>();
};

namespace {

constexpr const char* kModule = "quorvane.agents";

constexpr std::string_view kTextReactTarget = "quorvane_agents::text_react";

constexpr std::size_t kEventCapacity = 64;
// Token deltas arrive much faster than Python drains them.
constexpr std::size_t kTokenCapacity = 256;

// Injected filesystems get a cap so model output cannot grow memory without
// bound; a caller wanting another passes its own tool.
constexpr std::uint64_t kDeepAgentVfsCap = std::uint64_t{64} << 20;

constexpr const char* kReactToolsRefused =
    "tools must be FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, DuckDuckGoSearchTool, "
    "CalculatorTool, HttpRequestTool, ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, SqliteQueryTool, "
    "WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool, PlanningTool, "
    "VirtualFilesystemTool, or McpTool";

// The items of a list through tool_from_py, up to its starting length.
std::vector<core::ToolPtr> each_tool_from_py(PyObject* list) {
  const Py_ssize_t start_len = PyList_Size(list);
  std::vector<core::ToolPtr> out;
  for (Py_ssize_t i = 0; i < std::min(start_len, PyList_Size(list)); ++i)
    out.push_back(tool_from_py(PyList_GetItem(list, i)));
  return out;
}

std::uint32_t to_u32_arg(PyObject* obj) { return to_u32(obj); }

[[noreturn]] void raise_graph_error(const GraphError& e) { throw_error(PyExc_RuntimeError, e.display()); }

// ---------------------------------------------------------------------------
// Threads: a checkpointer given to an agent keeps the conversations of the
// runs given a thread id.

std::shared_ptr<graph::Checkpointer> agent_checkpointer(const Signature::Args& a, std::size_t i) {
  if (!a.present(i)) return nullptr;
  return a.convert(i, checkpointer_from_py);
}

// The `thread_id` argument; one without a checkpointer to keep it in is refused.
std::optional<std::string> thread_arg(const Signature::Args& a, std::size_t i,
                                      const std::shared_ptr<graph::Checkpointer>& threads) {
  std::optional<std::string> id = a.convert_opt(i, to_string);
  if (id && !threads) throw_value_error("thread_id needs an agent made with a checkpointer");
  return id;
}

std::string resume_arg(const Signature::Args& a, const std::shared_ptr<graph::Checkpointer>& threads) {
  std::string id = a.convert(0, to_string);
  if (!threads) throw_value_error("resume needs an agent made with a checkpointer");
  return id;
}

// A resume of a thread whose last run ended, for the agents whose runs are
// no graph runs (these have no state to give back as it stands).
struct NothingToResume {
  std::string thread_id;
};

// A run's failure as Python sees it (lock held): a thread whose last run did
// not end is a ValueError naming resume, a GraphError a RuntimeError; any
// other failure returns to go on as it is.
void raise_thread_failure(const std::exception_ptr& failure) {
  std::string refused;
  try {
    std::rethrow_exception(failure);
  } catch (const agents::UnfinishedThread& e) {
    refused = e.what();
  } catch (const NothingToResume& e) {
    refused = fmt::format("thread `{}` has no unfinished run to resume", e.thread_id);
  } catch (const GraphError& e) {
    raise_graph_error(e);
  } catch (...) {
    return;
  }
  throw_value_error(std::move(refused));
}

void raise_graph_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const GraphError& e) {
    raise_graph_error(e);
  } catch (...) {
  }
}

// Runs `op` with its failures as raise_thread_failure maps them.
template <class T>
T run_thread_op(asio::awaitable<T> op) {
  try {
    return block_on_shared(std::move(op));
  } catch (...) {
    raise_thread_failure(std::current_exception());
    throw;
  }
}

// `op` as a waiting method's call, its failures mapped as run_thread_op's.
template <class T, class F>
Call thread_call(asio::awaitable<T> op, F finish) {
  return Call::wait(std::move(op), std::move(finish)).on_error(&raise_thread_failure);
}

// ---------------------------------------------------------------------------
// Streams: a detached pump moves the engine's items into a bounded channel;
// __next__ waits on the receiving end with the lock released. The twins'
// async iterators read such a channel too, from a pump they own (OwnedRun).

template <class Event>
asio::awaitable<void> pump_events(std::shared_ptr<const void> keep, rt::StreamPtr<Event> stream,
                                  rt::Sender<StreamItem<Event>> tx) {
  (void)keep;
  for (;;) {
    std::optional<StreamItem<Event>> item;
    bool last = false;
    try {
      std::optional<Event> event = co_await stream->next();
      if (!event) co_return;
      item.emplace(std::in_place_index<0>, std::move(*event));
    } catch (...) {
      if (rt::is_cancellation(std::current_exception())) co_return;
      // Raised by __next__ as it is: a tool's interrupt stays an interrupt.
      item.emplace(std::in_place_index<1>, std::current_exception());
      last = true;
    }
    // A failed send means the consumer is gone: dropping the stream ends the run.
    if (!co_await tx.send(std::move(*item)) || last) co_return;
  }
}

// How a stream of a thread's run starts from the thread's messages.
template <class Event>
using OpenThreadStream = std::function<rt::StreamPtr<Event>(std::vector<Message>)>;

// As pump_events, once the thread's messages are loaded: the async stream
// reads the thread on the runtime, not on the loop, and tells its refusal
// as its first item.
template <class Event>
asio::awaitable<void> pump_thread_events(std::shared_ptr<const void> keep, std::shared_ptr<graph::Checkpointer> threads,
                                         std::string thread_id, OpenThreadStream<Event> open,
                                         rt::Sender<StreamItem<Event>> tx) {
  rt::StreamPtr<Event> stream;
  std::exception_ptr refused;
  try {
    auto load = agents::thread_messages(std::move(threads), std::move(thread_id));
    std::vector<Message> start = co_await std::move(load);
    stream = open(std::move(start));
  } catch (...) {
    if (rt::is_cancellation(std::current_exception())) co_return;
    refused = std::current_exception();
  }
  if (refused) {
    StreamItem<Event> item(std::in_place_index<1>, refused);
    co_await tx.send(std::move(item));
    co_return;
  }
  auto pump = pump_events<Event>(std::move(keep), std::move(stream), std::move(tx));
  co_await std::move(pump);
}

template <class Event>
std::shared_ptr<EventSlot<Event>> start_pump(std::shared_ptr<const void> keep, rt::StreamPtr<Event> stream,
                                             std::size_t capacity) {
  auto [tx, rx] = rt::channel<StreamItem<Event>>(capacity);
  auto slot = std::make_shared<EventSlot<Event>>();
  slot->receiver.emplace(std::move(rx));
  rt::spawn_feeding(slot->seat, pump_events<Event>(std::move(keep), std::move(stream), std::move(tx)));
  return slot;
}

// The async iterator's end of a run's channel. Unlike the blocking
// iterator's detached run, this run is the iterator's own: it stops at its
// current wait when an ask is cancelled (the asking task's cancellation
// stops the native work) or when the iterator goes.
template <class Event>
class OwnedRun {
 public:
  OwnedRun(rt::Receiver<StreamItem<Event>> rx, rt::Launched run) : rx_(std::move(rx)), run_(std::move(run)) {}
  OwnedRun(const OwnedRun&) = delete;
  OwnedRun& operator=(const OwnedRun&) = delete;
  ~OwnedRun() { run_.abort(); }

  std::optional<StreamItem<Event>> try_recv() { return rx_.try_recv(); }
  bool is_finished() const { return rx_.is_finished(); }
  asio::awaitable<std::optional<StreamItem<Event>>> recv() {
    try {
      auto next = rx_.recv();
      co_return co_await std::move(next);
    } catch (...) {
      if (rt::is_cancellation(std::current_exception())) run_.abort();
      throw;
    }
  }

 private:
  rt::Receiver<StreamItem<Event>> rx_;
  rt::Launched run_;
};

template <class Event>
struct OwnedRunSlot : ReaderSlot<OwnedRun<Event>> {};

// Launches `pump(tx)` feeding a new owned run's channel of `capacity` items.
template <class Event, class Pump>
std::shared_ptr<OwnedRunSlot<Event>> launch_owned_run(std::size_t capacity, Pump pump) {
  auto [tx, rx] = rt::channel<StreamItem<Event>>(capacity);
  auto body = pump(std::move(tx));
  rt::Launched run = rt::launch(std::move(body), [](std::exception_ptr) {});
  auto slot = std::make_shared<OwnedRunSlot<Event>>();
  slot->receiver.emplace(std::move(rx), std::move(run));
  return slot;
}

template <class Event>
std::shared_ptr<OwnedRunSlot<Event>> launch_pump(std::shared_ptr<const void> keep, rt::StreamPtr<Event> stream,
                                                 std::size_t capacity) {
  return launch_owned_run<Event>(capacity, [&](rt::Sender<StreamItem<Event>> tx) {
    return pump_events<Event>(std::move(keep), std::move(stream), std::move(tx));
  });
}

template <class Event>
std::shared_ptr<OwnedRunSlot<Event>> launch_thread_pump(std::shared_ptr<const void> keep,
                                                        std::shared_ptr<graph::Checkpointer> threads,
                                                        std::string thread_id, OpenThreadStream<Event> open,
                                                        std::size_t capacity) {
  return launch_owned_run<Event>(capacity, [&](rt::Sender<StreamItem<Event>> tx) {
    return pump_thread_events<Event>(std::move(keep), std::move(threads), std::move(thread_id), std::move(open),
                                     std::move(tx));
  });
}

// An item as both iterators give it: the event, or the run's failure raised
// (a tool's interrupt stays an interrupt).
template <class Event>
Ref event_item_to_py(StreamItem<Event>& item, Ref (*to_dict)(Event&)) {
  if (item.index() == 1) {
    raise_thread_failure(std::get<1>(item));
    std::rethrow_exception(std::get<1>(item));
  }
  return to_dict(std::get<0>(item));
}

// The async iterator's item; at the end the receiver goes, as __next__ drops it.
template <class Event, Ref (*ToDict)(Event&)>
Ref async_event(OwnedRunSlot<Event>& slot, std::optional<StreamItem<Event>>& item) {
  if (!item) {
    {
      std::lock_guard lk(slot.mu);
      slot.receiver.reset();
    }
    stop_async_iteration();
  }
  return event_item_to_py(*item, ToDict);
}

template <class Obj, class Event>
Ref stream_next(PyObject* self, const char* end_text, Ref (*to_dict)(Event&)) {
  auto me = borrow_mut<Obj>(self);
  std::shared_ptr<EventSlot<Event>> slot = me->rx;
  std::optional<StreamItem<Event>> item;
  bool open = false;
  {
    // A queued item needs no wait; the exclusive borrow keeps every other
    // caller off this mutex, so taking it with the lock held cannot stall.
    std::lock_guard lk(slot->mu);
    if (slot->receiver) {
      item = slot->receiver->try_recv();
      open = true;
    }
  }
  if (!item && open) {
    GilRelease unlocked;
    std::lock_guard lk(slot->mu);
    if (slot->receiver) {
      // Seated, not spinning: the pump and the run come to this thread and
      // hand the item over without a wake, then queue what follows here.
      item = rt::block_on(rt::seated_recv_filling(slot->seat, *slot->receiver));
      if (!item) slot->receiver.reset();
    }
  }
  if (!item) throw_error(PyExc_StopIteration, end_text);
  return event_item_to_py(*item, to_dict);
}

template <class Obj>
Ref stream_iter(PyObject* self) {
  auto me = borrow_ref<Obj>(self);
  return Ref::borrow(self);
}

Ref messages_to_agent_list(const std::vector<Message>& messages) {
  Ref list = new_list();
  for (const Message& m : messages) list_append(list.get(), message_to_agent_dict(m).get());
  return list;
}

Ref agent_event_to_dict(agents::AgentEvent& event) {
  Ref d = new_dict();
  dict_set_interned(d.get(), "type", interned_text(agents::agent_event_type(event)));
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, agents::IterationStart>) {
          dict_set_u64(d.get(), "iteration", e.iteration);
        } else if constexpr (std::is_same_v<E, agents::TokenDelta>) {
          dict_set_str(d.get(), "text", e.text);
        } else if constexpr (std::is_same_v<E, agents::LlmMessage>) {
          dict_set(d.get(), "message", message_to_agent_dict(e.message));
        } else if constexpr (std::is_same_v<E, agents::ToolCallStart>) {
          dict_set_str(d.get(), "call_id", e.call_id);
          dict_set_str(d.get(), "name", e.name);
          dict_set_str(d.get(), "arguments", json::dump_compact(e.arguments));
        } else if constexpr (std::is_same_v<E, agents::ToolCallResult>) {
          dict_set_str(d.get(), "call_id", e.call_id);
          dict_set_str(d.get(), "name", e.name);
          dict_set_str(d.get(), "result", e.result);
          dict_set_bool(d.get(), "is_error", e.is_error);
          dict_set_u64(d.get(), "duration_ms", e.duration_ms);
        } else {
          dict_set_u64(d.get(), "iterations", e.iterations);
          dict_set(d.get(), "messages", messages_to_agent_list(e.messages));
        }
      },
      event);
  return d;
}

Ref text_event_to_dict(agents::TextReactEvent& event) {
  namespace tr = agents::text_react;
  Ref d = new_dict();
  dict_set_interned(d.get(), "type", interned_text(agents::text_react_event_type(event)));
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (!std::is_same_v<E, tr::Final> && !std::is_same_v<E, tr::MaxIterations>)
          dict_set_u64(d.get(), "iteration", e.iteration);
        if constexpr (std::is_same_v<E, tr::LlmResponse>) {
          dict_set_str(d.get(), "text", e.text);
        } else if constexpr (std::is_same_v<E, tr::ParsedAction>) {
          dict_set_opt_str(d.get(), "thought", e.thought);
          dict_set_str(d.get(), "tool", e.tool);
          dict_set(d.get(), "input", json_to_py(e.input));
        } else if constexpr (std::is_same_v<E, tr::ParsedFinal>) {
          dict_set_opt_str(d.get(), "thought", e.thought);
          dict_set_str(d.get(), "answer", e.answer);
        } else if constexpr (std::is_same_v<E, tr::ParseError>) {
          dict_set_str(d.get(), "error", e.error);
          dict_set_str(d.get(), "raw_response", e.raw_response);
        } else if constexpr (std::is_same_v<E, tr::ToolStart>) {
          dict_set_str(d.get(), "tool", e.tool);
          dict_set(d.get(), "input", json_to_py(e.input));
        } else if constexpr (std::is_same_v<E, tr::ToolResult>) {
          dict_set_str(d.get(), "tool", e.tool);
          dict_set_str(d.get(), "observation", e.observation);
          dict_set_bool(d.get(), "is_error", e.is_error);
          dict_set_u64(d.get(), "duration_ms", e.duration_ms);
        } else if constexpr (std::is_same_v<E, tr::Final>) {
          dict_set_str(d.get(), "answer", e.answer);
          dict_set_u64(d.get(), "iterations", e.iterations);
        } else if constexpr (std::is_same_v<E, tr::MaxIterations>) {
          dict_set_u64(d.get(), "iterations", e.iterations);
        } else if constexpr (std::is_same_v<E, tr::ToolNotFound>) {
          dict_set_str(d.get(), "tool", e.tool);
          dict_set_str_list(d.get(), "available", e.available);
        }
      },
      event);
  return d;
}

Ref agent_stream_next(PyObject* self) {
  return stream_next<AgentEventStreamObject, agents::AgentEvent>(self, "agent event stream exhausted",
                                                                 &agent_event_to_dict);
}

Ref text_stream_next(PyObject* self) {
  return stream_next<TextReactEventStreamObject, agents::TextReactEvent>(self, "text-react event stream exhausted",
                                                                         &text_event_to_dict);
}

// The twins' iterator over a launched run's events.
template <class Event, Ref (*ToDict)(Event&)>
Ref new_async_event_stream(std::shared_ptr<OwnedRunSlot<Event>> slot) {
  return new_async_stream(channel_source<StreamItem<Event>>(std::move(slot), &async_event<Event, ToDict>));
}

// ---------------------------------------------------------------------------
// ReactAgent

agents::ReactAgentPtr build_react_core(core::ChatModelPtr model, std::vector<core::ToolPtr> tools,
                                       std::optional<std::string> system_prompt, std::uint32_t max_iterations,
                                       std::shared_ptr<graph::Checkpointer> threads = nullptr) {
  agents::ReactAgentConfig config;
  config.system_prompt = std::move(system_prompt);
  config.max_parallel_tools = 16;
  config.max_iterations = max_iterations;
  try {
    agents::ReactAgent agent = agents::react_agent_new(std::move(model), std::move(tools), std::move(config));
    agent.threads = std::move(threads);
    return std::make_shared<const agents::ReactAgent>(std::move(agent));
  } catch (const GraphError& e) {
    raise_graph_error(e);
  }
}

Ref react_agent_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ReactAgent.__new__", {"model", "tools", "system_prompt", "max_iterations", "checkpointer"},
                             2);
  auto a = sig.bind(args, kwargs);
  PyObject* tools = list_arg(a, 1);
  std::optional<std::string> system_prompt = a.convert_opt(2, to_string);
  std::uint32_t max_iterations = a.given(3) ? a.convert(3, to_u32_arg) : 10;
  std::shared_ptr<graph::Checkpointer> threads = agent_checkpointer(a, 4);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  std::vector<core::ToolPtr> handles = tools_from_py_list(tools, kReactToolsRefused);
  auto core = build_react_core(std::move(model), std::move(handles), std::move(system_prompt), max_iterations,
                               std::move(threads));
  return init_class_object(ReactAgentObject{std::move(core)}, type);
}

asio::awaitable<core::AgentState> react_run(agents::ReactAgentPtr agent, std::string user) {
  co_return co_await agents::react_agent_invoke(*agent, std::move(user));
}

asio::awaitable<core::AgentState> react_run_thread(agents::ReactAgentPtr agent, std::string user,
                                                   std::string thread_id) {
  co_return co_await agents::react_agent_invoke_thread(*agent, std::move(user), std::move(thread_id));
}

asio::awaitable<core::AgentState> react_resume(agents::ReactAgentPtr agent, std::string thread_id) {
  co_return co_await agents::react_agent_resume(*agent, std::move(thread_id));
}

// The thread's messages for a new run; a thread whose run did not end is refused.
std::vector<Message> thread_start(const std::shared_ptr<graph::Checkpointer>& threads, const std::string& thread_id) {
  return run_thread_op(agents::thread_messages(threads, thread_id));
}

Ref agent_state_result(const core::AgentState& out) { return agent_state_to_py(out.messages, out.iterations); }

Call react_agent_invoke_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ReactAgent.invoke", {"user", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<ReactAgentObject>(self);
  std::string user = a.convert(0, to_string);
  agents::ReactAgentPtr agent = me->core;
  std::optional<std::string> thread_id = thread_arg(a, 1, agent->threads);
  if (thread_id) {
    auto op = react_run_thread(std::move(agent), std::move(user), std::move(*thread_id));
    return thread_call(std::move(op), &agent_state_result).keep(std::move(me));
  }
  auto op = react_run(std::move(agent), std::move(user));
  return Call::wait(std::move(op), &agent_state_result).on_error(&raise_graph_failure).keep(std::move(me));
}

Call react_agent_resume_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ReactAgent.resume", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<ReactAgentObject>(self);
  agents::ReactAgentPtr agent = me->core;
  std::string thread_id = resume_arg(a, agent->threads);
  auto op = react_resume(std::move(agent), std::move(thread_id));
  return thread_call(std::move(op), &agent_state_result).keep(std::move(me));
}

// The run's event stream from `start`, saved into the thread when there is one.
template <bool Tokens>
rt::StreamPtr<agents::AgentEvent> react_open_stream(const agents::ReactAgentPtr& agent, std::vector<Message> start,
                                                    std::optional<std::string> thread_id) {
  rt::StreamPtr<agents::AgentEvent> stream = Tokens ? agents::react_agent_stream_tokens(*agent, std::move(start))
                                                    : agents::react_agent_stream(*agent, std::move(start));
  if (thread_id) stream = agents::thread_saving_stream(std::move(stream), agent->threads, std::move(*thread_id));
  return stream;
}

template <bool Tokens>
Ref react_agent_stream_py(PyObject* self, PyObject* args, PyObject* kwargs, StreamMode mode) {
  static const Signature sig(Tokens ? "ReactAgent.stream_tokens" : "ReactAgent.stream", {"user", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<ReactAgentObject>(self);
  std::string user = a.convert(0, to_string);
  agents::ReactAgentPtr agent = me->core;
  std::optional<std::string> thread_id = thread_arg(a, 1, agent->threads);
  const std::size_t capacity = Tokens ? kTokenCapacity : kEventCapacity;
  constexpr auto async_stream = &new_async_event_stream<agents::AgentEvent, &agent_event_to_dict>;
  if (thread_id && mode == StreamMode::Async) {
    OpenThreadStream<agents::AgentEvent> open = [agent, user, id = *thread_id](std::vector<Message> start) {
      start.push_back(Message::user(user));
      return react_open_stream<Tokens>(agent, std::move(start), id);
    };
    return async_stream(launch_thread_pump<agents::AgentEvent>(agent, agent->threads, std::move(*thread_id),
                                                               std::move(open), capacity));
  }
  std::vector<Message> start;
  if (thread_id) start = thread_start(agent->threads, *thread_id);
  start.push_back(Message::user(std::move(user)));
  auto stream = react_open_stream<Tokens>(agent, std::move(start), std::move(thread_id));
  if (mode == StreamMode::Async) {
    return async_stream(launch_pump<agents::AgentEvent>(agent, std::move(stream), capacity));
  }
  auto slot = start_pump<agents::AgentEvent>(agent, std::move(stream), capacity);
  return try_new_class_object(AgentEventStreamObject{std::move(slot)});
}

// ---------------------------------------------------------------------------
// TextReActAgent

Ref text_react_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig(
      "TextReActAgent.__new__",
      {"model", "tools", "system_prompt", "max_iterations", "auto_format_instructions", "checkpointer"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* tools = list_arg(a, 1);
  agents::TextReActConfig config;
  config.system_prompt = a.convert_opt(2, to_string);
  config.max_iterations = a.given(3) ? a.convert(3, to_u32_arg) : 10;
  config.auto_format_instructions = a.given(4) ? a.convert(4, to_bool) : true;
  std::shared_ptr<graph::Checkpointer> threads = agent_checkpointer(a, 5);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  std::vector<core::ToolPtr> handles = tools_from_py_list(tools);
  agents::TextReActAgent agent = agents::text_react_agent_new(std::move(model), std::move(handles), std::move(config));
  agent.threads = std::move(threads);
  auto core = std::make_shared<const agents::TextReActAgent>(std::move(agent));
  return init_class_object(TextReActAgentObject{std::move(core)}, type);
}

// One model turn of a text ReAct run as the trace shows it.
struct TraceEntry {
  enum class Kind { Action, Final, ParseError } kind = Kind::Action;
  std::string raw_response;
  std::optional<std::string> thought;
  std::string tool;  // action
  Json input;        // action
  std::string text;  // action: the observation; final: the answer; parse error: the error
  bool is_error = false;
};

struct TextReActResult {
  std::optional<std::string> final_answer;
  std::uint32_t iterations = 0;
  const char* stopped_reason = "max_iterations";
  std::vector<TraceEntry> trace;
};

// The blocking run is the event stream folded into its result, so both
// follow one loop.
asio::awaitable<TextReActResult> text_react_fold(rt::StreamPtr<agents::TextReactEvent> stream) {
  namespace tr = agents::text_react;
  TextReActResult out;
  TraceEntry pending;
  while (std::optional<agents::TextReactEvent> event = co_await stream->next()) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, tr::IterationStart>) {
            if (trace::enabled(trace::Level::Debug, kTextReactTarget))
              trace::event(trace::Level::Debug, kTextReactTarget, fmt::format("text_react: iter={}", e.iteration));
            out.iterations = e.iteration;
            pending = TraceEntry{};
          } else if constexpr (std::is_same_v<E, tr::LlmResponse>) {
            pending.raw_response = std::move(e.text);
          } else if constexpr (std::is_same_v<E, tr::ParseError>) {
            pending.kind = TraceEntry::Kind::ParseError;
            pending.text = std::move(e.error);
            out.trace.push_back(std::move(pending));
            out.stopped_reason = "parse_error";
          } else if constexpr (std::is_same_v<E, tr::ParsedFinal>) {
            pending.kind = TraceEntry::Kind::Final;
            pending.thought = std::move(e.thought);
            pending.text = e.answer;
            out.trace.push_back(std::move(pending));
            out.final_answer = std::move(e.answer);
            out.stopped_reason = "final_answer";
          } else if constexpr (std::is_same_v<E, tr::ParsedAction>) {
            pending.thought = std::move(e.thought);
            pending.tool = std::move(e.tool);
            pending.input = std::move(e.input);
          } else if constexpr (std::is_same_v<E, tr::ToolResult>) {
            pending.text = std::move(e.observation);
            pending.is_error = e.is_error;
            out.trace.push_back(std::move(pending));
          } else if constexpr (std::is_same_v<E, tr::ToolNotFound>) {
            pending.text = fmt::format("tool `{}` not found. Available: {}", e.tool, fmt::join(e.available, ", "));
            pending.is_error = true;
            out.trace.push_back(std::move(pending));
            out.stopped_reason = "tool_not_found";
          } else if constexpr (std::is_same_v<E, tr::MaxIterations>) {
            out.iterations = e.iterations;
            out.stopped_reason = "max_iterations";
          }
        },
        *event);
  }
  co_return out;
}

Ref text_react_result_to_py(const TextReActResult& r) {
  Ref d = new_dict();
  dict_set_opt_str(d.get(), "final_answer", r.final_answer);
  dict_set_u64(d.get(), "iterations", r.iterations);
  dict_set_str(d.get(), "stopped_reason", r.stopped_reason);
  Ref trace = new_list();
  for (const TraceEntry& t : r.trace) {
    Ref e = new_dict();
    switch (t.kind) {
      case TraceEntry::Kind::Action:
        dict_set_str(e.get(), "kind", "action");
        dict_set_str(e.get(), "raw_response", t.raw_response);
        dict_set_opt_str(e.get(), "thought", t.thought);
        dict_set_str(e.get(), "tool", t.tool);
        dict_set(e.get(), "input", json_to_py(t.input));
        dict_set_str(e.get(), "observation", t.text);
        dict_set_bool(e.get(), "is_error", t.is_error);
        break;
      case TraceEntry::Kind::Final:
        dict_set_str(e.get(), "kind", "final");
        dict_set_str(e.get(), "raw_response", t.raw_response);
        dict_set_opt_str(e.get(), "thought", t.thought);
        dict_set_str(e.get(), "answer", t.text);
        break;
      case TraceEntry::Kind::ParseError:
        dict_set_str(e.get(), "kind", "parse_error");
        dict_set_str(e.get(), "raw_response", t.raw_response);
        dict_set_str(e.get(), "error", t.text);
        break;
    }
    list_append(trace.get(), e.get());
  }
  dict_set(d.get(), "trace", std::move(trace));
  return d;
}

// A run continuing the thread whose messages are `conversation`.
rt::StreamPtr<agents::TextReactEvent> text_react_continue(const agents::TextReActAgentPtr& agent,
                                                          std::vector<Message> conversation, const std::string& user,
                                                          std::string thread_id) {
  conversation.push_back(core::message_from_text(core::Role::User, user));
  return agents::text_react_thread_stream(agent, std::move(conversation), 0, std::move(thread_id));
}

// The run's stream: a plain run, or one continuing the thread.
rt::StreamPtr<agents::TextReactEvent> text_react_start(const agents::TextReActAgentPtr& agent, std::string user,
                                                       std::optional<std::string> thread_id) {
  if (!thread_id) return agents::text_react_agent_stream(agent, std::move(user));
  std::vector<Message> conversation = thread_start(agent->threads, *thread_id);
  return text_react_continue(agent, std::move(conversation), user, std::move(*thread_id));
}

asio::awaitable<TextReActResult> text_react_run(agents::TextReActAgentPtr agent, std::string user,
                                                std::optional<std::string> thread_id) {
  rt::StreamPtr<agents::TextReactEvent> stream;
  if (thread_id) {
    auto load = agents::thread_messages(agent->threads, *thread_id);
    std::vector<Message> conversation = co_await std::move(load);
    stream = text_react_continue(agent, std::move(conversation), user, std::move(*thread_id));
  } else {
    stream = agents::text_react_agent_stream(agent, std::move(user));
  }
  auto fold = text_react_fold(std::move(stream));
  co_return co_await std::move(fold);
}

Ref text_react_result(TextReActResult& out) { return text_react_result_to_py(out); }

Call text_react_invoke_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TextReActAgent.invoke", {"user", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<TextReActAgentObject>(self);
  std::string user = a.convert(0, to_string);
  std::optional<std::string> thread_id = thread_arg(a, 1, me->core->threads);
  auto op = text_react_run(me->core, std::move(user), std::move(thread_id));
  return thread_call(std::move(op), &text_react_result).keep(std::move(me));
}

asio::awaitable<TextReActResult> text_react_resume(agents::TextReActAgentPtr agent, std::string thread_id) {
  std::optional<agents::ThreadState> found = co_await agents::load_thread(agent->threads, thread_id);
  if (!found) throw GraphError::checkpoint("no checkpoint for " + thread_id);
  if (!found->unfinished) throw NothingToResume{thread_id};
  auto stream = agents::text_react_thread_stream(agent, std::move(found->state.messages), found->state.iterations,
                                                 std::move(thread_id));
  co_return co_await text_react_fold(std::move(stream));
}

Call text_react_resume_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TextReActAgent.resume", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<TextReActAgentObject>(self);
  std::string thread_id = resume_arg(a, me->core->threads);
  auto op = text_react_resume(me->core, std::move(thread_id));
  return thread_call(std::move(op), &text_react_result).keep(std::move(me));
}

Ref text_react_stream_py(PyObject* self, PyObject* args, PyObject* kwargs, StreamMode mode) {
  static const Signature sig("TextReActAgent.stream", {"user", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<TextReActAgentObject>(self);
  std::string user = a.convert(0, to_string);
  std::optional<std::string> thread_id = thread_arg(a, 1, me->core->threads);
  constexpr auto async_stream = &new_async_event_stream<agents::TextReactEvent, &text_event_to_dict>;
  if (thread_id && mode == StreamMode::Async) {
    agents::TextReActAgentPtr agent = me->core;
    OpenThreadStream<agents::TextReactEvent> open = [agent, user, id = *thread_id](std::vector<Message> conversation) {
      return text_react_continue(agent, std::move(conversation), user, id);
    };
    return async_stream(launch_thread_pump<agents::TextReactEvent>(agent, agent->threads, std::move(*thread_id),
                                                                   std::move(open), kEventCapacity));
  }
  auto stream = text_react_start(me->core, std::move(user), std::move(thread_id));
  if (mode == StreamMode::Async) {
    return async_stream(launch_pump<agents::TextReactEvent>(me->core, std::move(stream), kEventCapacity));
  }
  auto slot = start_pump<agents::TextReactEvent>(me->core, std::move(stream), kEventCapacity);
  return try_new_class_object(TextReactEventStreamObject{std::move(slot)});
}

// ---------------------------------------------------------------------------
// SupervisorAgent

Ref supervisor_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SupervisorAgent.__new__",
                             {"model", "workers", "system_prompt", "max_hops", "checkpointer"}, 2);
  auto a = sig.bind(args, kwargs);
  PyObject* workers = dict_arg(a, 1);
  agents::SupervisorConfig config;
  config.system_prompt = a.convert_opt(2, to_string);
  config.max_hops = a.given(3) ? a.convert(3, to_u32_arg) : 6;
  std::shared_ptr<graph::Checkpointer> threads = agent_checkpointer(a, 4);
  core::ChatModelPtr model = model_from_py(a.raw(0));
  agents::WorkerMap map;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(workers, &pos, &key, &value)) {
    std::string name = to_string(key);
    if (!is_instance_of(value, class_def<ReactAgentObject>())) throw_value_error("worker must be a ReactAgent");
    map.emplace(std::move(name), borrow_ref<ReactAgentObject>(value)->core);
  }
  try {
    agents::SupervisorAgent sup = agents::supervisor_agent_new(std::move(model), std::move(map), std::move(config));
    sup.agent.threads = std::move(threads);
    auto core = std::make_shared<const agents::SupervisorAgent>(std::move(sup));
    return init_class_object(SupervisorAgentObject{std::move(core)}, type);
  } catch (const GraphError& e) {
    raise_graph_error(e);
  }
}

asio::awaitable<core::AgentState> supervisor_run(std::shared_ptr<const agents::SupervisorAgent> sup,
                                                 std::string user) {
  co_return co_await agents::react_agent_invoke(sup->agent, std::move(user));
}

asio::awaitable<core::AgentState> supervisor_run_thread(std::shared_ptr<const agents::SupervisorAgent> sup,
                                                        std::string user, std::string thread_id) {
  co_return co_await agents::react_agent_invoke_thread(sup->agent, std::move(user), std::move(thread_id));
}

asio::awaitable<core::AgentState> supervisor_resume(std::shared_ptr<const agents::SupervisorAgent> sup,
                                                    std::string thread_id) {
  co_return co_await agents::react_agent_resume(sup->agent, std::move(thread_id));
}

Call supervisor_resume_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SupervisorAgent.resume", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<SupervisorAgentObject>(self);
  std::string thread_id = resume_arg(a, me->core->agent.threads);
  auto op = supervisor_resume(me->core, std::move(thread_id));
  return thread_call(std::move(op), &agent_state_result).keep(std::move(me));
}

Call supervisor_invoke_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SupervisorAgent.invoke", {"user", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string user = a.convert(0, to_string);
  auto me = borrow_ref<SupervisorAgentObject>(self);
  std::optional<std::string> thread_id = thread_arg(a, 1, me->core->agent.threads);
  if (thread_id) {
    auto op = supervisor_run_thread(me->core, std::move(user), std::move(*thread_id));
    return thread_call(std::move(op), &agent_state_result).keep(std::move(me));
  }
  auto op = supervisor_run(me->core, std::move(user));
  return Call::wait(std::move(op), &agent_state_result).on_error(&raise_graph_failure).keep(std::move(me));
}

Ref supervisor_worker_names_py(PyObject* self) {
  auto me = borrow_ref<SupervisorAgentObject>(self);
  Ref list = new_list();
  for (const std::string& name : agents::supervisor_worker_names(me->core->workers))
    list_append(list.get(), str_from(name).get());
  return list;
}

// ---------------------------------------------------------------------------
// PlanAndExecuteAgent

constexpr const char* kDefaultPlannerSystem =
    "You are a planning assistant. Given a user task, write a SHORT numbered list (1-7 steps) of concrete "
    "sub-tasks an executor agent should perform IN ORDER to accomplish it. Each step must be:\n"
    "- Self-contained (no references to 'previous step' beyond what's in context)\n"
    "- Concrete and actionable (not 'think about X')\n"
    "- One sentence\n"
    "\n"
    "Output ONLY the numbered list \xe2\x80\x94 no preamble, no commentary.";

struct PlanStepRecord {
  std::string step;
  std::string output;
};

struct PlanExecuteResult {
  std::vector<std::string> plan;
  std::vector<PlanStepRecord> steps;
  std::string final_answer;
};

// The executor's answer: the last assistant message without tool calls.
std::string step_output(const std::vector<Message>& conversation) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (it->role == core::Role::Assistant && it->tool_calls.empty()) return core::message_text(*it);
  }
  return {};
}

// A thread of plan-and-execute runs holds, per run: the task (a user
// message), the plan (an assistant message named "plan"), each step's output
// (named "step") and the final answer (unnamed). A run that has not ended
// names "step" as its next node.
constexpr const char* kPlanName = "plan";
constexpr const char* kStepName = "step";

struct PlanThread {
  std::string id;
  std::vector<Message> kept;  // the thread's messages so far
};

Message named_assistant(std::string text, const char* name) {
  Message m = core::message_from_text(core::Role::Assistant, std::move(text));
  if (name) m.name = name;
  return m;
}

asio::awaitable<void> keep_plan(const PlanExecuteCore& c, std::optional<PlanThread>& thread, Message added,
                                std::uint64_t step, bool ended) {
  if (!thread) co_return;
  thread->kept.push_back(std::move(added));
  core::AgentState state;
  state.messages = thread->kept;
  std::vector<std::string> next;
  if (!ended) next.push_back(kStepName);
  std::string id = thread->id;
  co_await agents::save_thread(c.threads, std::move(id), std::move(state), step, std::move(next));
}

std::vector<std::string> plan_steps(const PlanExecuteCore& c, const std::string& plan_text) {
  std::vector<std::string> plan = core::parse_numbered_list(plan_text);
  if (plan.empty()) plan = agents::plan_execute_plan_helper(plan_text);
  if (plan.size() > c.max_steps) plan.resize(static_cast<std::size_t>(c.max_steps));
  return plan;
}

// Runs the plan's steps from `outputs.size()` on, saving each into the thread.
asio::awaitable<PlanExecuteResult> plan_execute_steps(std::shared_ptr<const PlanExecuteCore> c, std::string task,
                                                      std::vector<std::string> plan, std::vector<std::string> outputs,
                                                      std::optional<PlanThread> thread) {
  PlanExecuteResult out;
  out.steps.reserve(plan.size());
  std::string prior;
  for (std::size_t i = 0; i < outputs.size() && i < plan.size(); ++i) {
    prior += fmt::format("\n\nStep {} output:\n{}", i + 1, outputs[i]);
    out.steps.push_back({plan[i], outputs[i]});
  }
  for (std::size_t i = out.steps.size(); i < plan.size(); ++i) {
    std::string prompt = agents::plan_execute_step_prompt(task, plan, i, prior, plan[i]);
    agents::ReactAgentConfig config;
    config.system_prompt = c->executor_system;
    config.max_parallel_tools = 16;
    config.max_iterations = c->max_iterations_per_step;
    std::optional<agents::ReactAgent> executor;
    try {
      executor.emplace(agents::react_agent_new(c->executor, c->tools, std::move(config)));
    } catch (const GraphError& e) {
      throw qv::Error::other("plan_execute: build executor: " + e.display());
    }
    std::optional<core::AgentState> state;
    try {
      state = co_await agents::react_agent_invoke(*executor, std::move(prompt));
    } catch (const GraphError& e) {
      throw qv::Error::other("plan_execute: step: " + e.display());
    }
    std::string output = step_output(state->messages);
    prior += fmt::format("\n\nStep {} output:\n{}", i + 1, output);
    Message kept_output = named_assistant(output, kStepName);
    co_await keep_plan(*c, thread, std::move(kept_output), i + 2, false);
    out.steps.push_back({plan[i], std::move(output)});
  }
  if (!out.steps.empty()) out.final_answer = out.steps.back().output;
  Message kept_answer = named_assistant(out.final_answer, nullptr);
  co_await keep_plan(*c, thread, std::move(kept_answer), plan.size() + 2, true);
  out.plan = std::move(plan);
  co_return out;
}

asio::awaitable<PlanExecuteResult> plan_execute_run(std::shared_ptr<const PlanExecuteCore> c, std::string task,
                                                    std::optional<PlanThread> thread = std::nullopt) {
  core::ChatOptions planner_options;
  planner_options.temperature = 0.0F;
  std::vector<Message> planner_messages{Message::system(c->planner_system)};
  if (thread) {
    // Earlier tasks and their answers, not their plans and steps.
    for (const Message& m : thread->kept) {
      if (!m.name) planner_messages.push_back(m);
    }
  }
  planner_messages.push_back(Message::user(fmt::format("Task:\n{}\n\nProvide the numbered plan.", task)));
  core::ChatResponse reply = co_await c->planner->invoke(std::move(planner_messages), planner_options);
  const std::string plan_text = core::message_text(reply.message);
  std::vector<std::string> plan = plan_steps(*c, plan_text);
  if (thread) thread->kept.push_back(core::message_from_text(core::Role::User, task));
  Message kept_plan = named_assistant(plan_text, kPlanName);
  co_await keep_plan(*c, thread, std::move(kept_plan), 1, false);
  std::vector<std::string> none;
  co_return co_await plan_execute_steps(std::move(c), std::move(task), std::move(plan), std::move(none),
                                        std::move(thread));
}

asio::awaitable<PlanExecuteResult> plan_execute_resume(std::shared_ptr<const PlanExecuteCore> c,
                                                       std::string thread_id) {
  std::optional<agents::ThreadState> found = co_await agents::load_thread(c->threads, thread_id);
  if (!found) throw GraphError::checkpoint("no checkpoint for " + thread_id);
  if (!found->unfinished) throw NothingToResume{thread_id};
  std::vector<Message>& kept = found->state.messages;
  // The run in flight: from its task (the last user message) on.
  auto task_at = std::find_if(kept.rbegin(), kept.rend(), [](const Message& m) { return m.role == core::Role::User; });
  if (task_at == kept.rend() || task_at == kept.rbegin()) {
    throw GraphError::checkpoint(fmt::format("thread `{}`: no plan-and-execute run to resume", thread_id));
  }
  const auto task_index = static_cast<std::size_t>(std::distance(task_at, kept.rend()) - 1);
  std::string task = core::message_text(kept[task_index]);
  std::string plan_text = core::message_text(kept[task_index + 1]);
  std::vector<std::string> outputs;
  for (std::size_t i = task_index + 2; i < kept.size(); ++i) {
    if (kept[i].name && *kept[i].name == kStepName) outputs.push_back(core::message_text(kept[i]));
  }
  std::vector<std::string> plan = plan_steps(*c, plan_text);
  PlanThread thread{std::move(thread_id), std::move(kept)};
  co_return co_await plan_execute_steps(std::move(c), std::move(task), std::move(plan), std::move(outputs),
                                        std::move(thread));
}

Ref plan_execute_result_to_py(const PlanExecuteResult& r) {
  Ref d = new_dict();
  Ref plan = new_list();
  for (const std::string& s : r.plan) list_append(plan.get(), str_from(s).get());
  dict_set(d.get(), "plan", std::move(plan));
  Ref steps = new_list();
  for (const PlanStepRecord& s : r.steps) {
    Ref e = new_dict();
    dict_set_str(e.get(), "step", s.step);
    dict_set_str(e.get(), "output", s.output);
    list_append(steps.get(), e.get());
  }
  dict_set(d.get(), "steps", std::move(steps));
  dict_set_str(d.get(), "final_answer", r.final_answer);
  return d;
}

Ref plan_execute_new_py(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PlanAndExecuteAgent.__new__",
                             {"planner", "executor", "tools", "planner_system", "executor_system", "max_steps",
                              "max_iterations_per_step", "checkpointer"},
                             1);
  auto a = sig.bind(args, kwargs);
  PyObject* tools = a.present(2) ? list_arg(a, 2) : nullptr;
  std::optional<std::string> planner_system = a.convert_opt(3, to_string);
  std::optional<std::string> executor_system = a.convert_opt(4, to_string);
  std::uint64_t max_steps = a.given(5) ? a.convert(5, to_u64) : 7;
  std::uint32_t max_per_step = a.given(6) ? a.convert(6, to_u32_arg) : 5;
  std::shared_ptr<graph::Checkpointer> threads = agent_checkpointer(a, 7);
  PlanExecuteCore c;
  c.threads = std::move(threads);
  c.planner = model_from_py(a.raw(0));
  c.executor = a.present(1) ? model_from_py(a.raw(1)) : c.planner;
  if (tools) c.tools = each_tool_from_py(tools);
  c.planner_system = planner_system ? std::move(*planner_system) : std::string(kDefaultPlannerSystem);
  c.executor_system = std::move(executor_system);
  c.max_steps = max_steps;
  c.max_iterations_per_step = max_per_step;
  return init_class_object(PlanAndExecuteAgentObject{std::make_shared<const PlanExecuteCore>(std::move(c))}, type);
}

asio::awaitable<PlanExecuteResult> plan_execute_run_thread(std::shared_ptr<const PlanExecuteCore> c, std::string task,
                                                           std::string thread_id) {
  auto load = agents::thread_messages(c->threads, thread_id);
  std::vector<Message> kept = co_await std::move(load);
  std::optional<PlanThread> thread(PlanThread{std::move(thread_id), std::move(kept)});
  auto run = plan_execute_run(std::move(c), std::move(task), std::move(thread));
  co_return co_await std::move(run);
}

Ref plan_execute_result(PlanExecuteResult& r) { return plan_execute_result_to_py(r); }

Call plan_execute_invoke_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PlanAndExecuteAgent.invoke", {"task", "thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<PlanAndExecuteAgentObject>(self);
  std::string task = a.convert(0, to_string);
  std::optional<std::string> thread_id = thread_arg(a, 1, me->core->threads);
  if (!thread_id) {
    auto op = plan_execute_run(me->core, std::move(task));
    return Call::wait(std::move(op), &plan_execute_result).keep(std::move(me));
  }
  auto op = plan_execute_run_thread(me->core, std::move(task), std::move(*thread_id));
  return thread_call(std::move(op), &plan_execute_result).keep(std::move(me));
}

Call plan_execute_resume_py(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PlanAndExecuteAgent.resume", {"thread_id"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<PlanAndExecuteAgentObject>(self);
  std::string thread_id = resume_arg(a, me->core->threads);
  auto op = plan_execute_resume(me->core, std::move(thread_id));
  return thread_call(std::move(op), &plan_execute_result).keep(std::move(me));
}

Ref plan_execute_repr(PyObject* self) {
  auto me = borrow_ref<PlanAndExecuteAgentObject>(self);
  return str_from("PlanAndExecuteAgent()");
}

// ---------------------------------------------------------------------------
// create_deep_agent

constexpr const char* kDefaultDeepAgentPrompt =
    "You are a capable autonomous agent. For multi-step work, use the `planning` tool to track your todo list. "
    "For scratch state that should not pollute the chat history (large file dumps, intermediate notes, working "
    "scratchpads), use the `vfs` virtual-filesystem tool. Reach for tools when they shorten the path to the "
    "answer; do not call them for trivial work the model can do directly.";

// What create_deep_agent reads from files, or the OSError's text.
struct DeepAgentFiles {
  std::optional<std::string> agents_md;
  std::vector<core::Skill> skills;
  std::optional<std::string> failure;
};

DeepAgentFiles read_deep_agent_files(std::optional<std::string> agents_md_path, std::optional<std::string> skills_dir) {
  DeepAgentFiles out;
  if (agents_md_path) {
    try {
      out.agents_md = core::read_optional_text_file(std::filesystem::path(*agents_md_path));
    } catch (const core::FileIoError& e) {
      out.failure = fmt::format("agents_md: {}", e.what());
      return out;
    }
  }
  if (skills_dir) {
    try {
      out.skills = core::scan_skills_dir(std::filesystem::path(*skills_dir));
    } catch (const core::FileIoError& e) {
      out.failure = fmt::format("skills_dir: {}", e.what());
    }
  }
  return out;
}

Call create_deep_agent_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("create_deep_agent",
                             {"model", "tools", "system_prompt", "agents_md_path", "skills_dir", "max_iterations",
                              "with_planning", "with_vfs"},
                             1);
  auto a = sig.bind(args, kwargs);
  Ref tools = a.present(1) ? Ref::borrow(list_arg(a, 1)) : Ref();
  std::optional<std::string> system_prompt = a.convert_opt(2, to_string);
  std::optional<std::string> agents_md_path = a.convert_opt(3, to_string);
  std::optional<std::string> skills_dir = a.convert_opt(4, to_string);
  std::uint32_t max_iterations = a.given(5) ? a.convert(5, to_u32_arg) : 15;
  bool with_planning = a.given(6) ? a.convert(6, to_bool) : true;
  bool with_vfs = a.given(7) ? a.convert(7, to_bool) : true;
  core::ChatModelPtr model = model_from_py(a.raw(0));

  auto build = [model, tools = std::move(tools), system_prompt, max_iterations, with_planning,
                with_vfs](DeepAgentFiles& files) mutable {
    if (files.failure) throw_error(PyExc_OSError, *files.failure);
    core::SystemPromptBuilder builder;
    builder.base = system_prompt ? std::move(*system_prompt) : std::string(kDefaultDeepAgentPrompt);
    if (files.agents_md && !text::trim(*files.agents_md).empty()) builder.agents_md = std::move(files.agents_md);
    builder.skills = std::move(files.skills);
    std::string prompt = core::compose_system_prompt(builder);

    std::vector<core::ToolPtr> handles;
    if (tools) handles = each_tool_from_py(tools.get());
    if (with_planning) handles.push_back(std::make_shared<tools::PlanningTool>());
    if (with_vfs) handles.push_back(std::make_shared<tools::VirtualFilesystemTool>(kDeepAgentVfsCap));

    std::optional<std::string> system;
    if (!prompt.empty()) system = std::move(prompt);
    auto core = build_react_core(model, std::move(handles), std::move(system), max_iterations);
    return new_class_object(ReactAgentObject{std::move(core)});
  };
  if (!agents_md_path && !skills_dir) {
    DeepAgentFiles none;
    return Call::ready(build(none));
  }
  // Files are read on the runtime's blocking pool, not on the caller's loop.
  auto read = rt::blocking(&read_deep_agent_files, std::move(agents_md_path), std::move(skills_dir));
  return Call::wait(std::move(read), std::move(build));
}

// ---------------------------------------------------------------------------
// Docs

constexpr const char* kReactAgentDoc =
    "Prebuilt ReAct-style tool-calling agent. Give it a chat model and a list of\n"
    "tools; `invoke(user_message)` runs the tool-call loop until the model stops.";

constexpr const char* kStreamDoc =
    "stream($self, user, thread_id=None)\n--\n\n"
    "Stream per-turn events. Returns an iterator of dicts \xe2\x80\x94 each carries a\n"
    "`type` field (`iteration_start`, `llm_message`, `tool_call_start`,\n"
    "`tool_call_result`, `final`, `max_iterations_reached`) plus\n"
    "event-specific payload fields. Iteration terminates after `final` or\n"
    "`max_iterations_reached`.\n"
    "\n"
    "```python\n"
    "for event in agent.stream(\"What is 6 * 7?\"):\n"
    "    print(event[\"type\"], event)\n"
    "```\n"
    "\n"
    "With a `thread_id` (the agent made with a `checkpointer`) the run continues\n"
    "that thread's conversation, and its last event comes only once the\n"
    "conversation is saved. Raises `ValueError` at once when the thread's last\n"
    "run did not end.";

constexpr const char* kStreamTokensDoc =
    "stream_tokens($self, user, thread_id=None)\n--\n\n"
    "Token-streaming variant of `stream()`. Same event shape, plus a new\n"
    "`token_delta` event ({\"type\": \"token_delta\", \"text\": \"...\"}) emitted\n"
    "during each model turn as the LLM generates characters. Use this for\n"
    "chat UIs that render the assistant reply progressively.\n"
    "\n"
    "Buffer is 256 (vs 64 for `stream()`) because token deltas can arrive\n"
    "faster than Python can drain. `thread_id` as for `stream()`.";

constexpr const char* kAgentEventStreamDoc =
    "Python-facing agent event stream. Each `__next__` blocks on the receiver\n"
    "with GIL released, converts one `AgentEvent` into a dict.";

constexpr const char* kTextReActDoc =
    "Text-mode ReAct agent for LLMs WITHOUT native tool-calling (Ollama\n"
    "models and other plain-text chat endpoints). Each turn the reply is read as\n"
    "Thought / Action / Action Input lines or a Final Answer; the named tool runs\n"
    "and its output returns to the model as an \"Observation: ...\" user message.\n"
    "Models with native tool calls are better served by `ReactAgent`.\n"
    "\n"
    "```python\n"
    "agent = TextReActAgent(model, [calculator])\n"
    "result = agent.invoke(\"What is 6 * 7?\")\n"
    "print(result[\"final_answer\"])\n"
    "for entry in result[\"trace\"]:\n"
    "    print(entry)\n"
    "```";

constexpr const char* kTextStreamDoc =
    "stream($self, user, thread_id=None)\n--\n\n"
    "Stream per-turn events. Returns an iterator of dicts; each carries\n"
    "a `type` field. Variants:\n"
    "- `iteration_start`\n"
    "- `llm_response`\n"
    "- `parsed_action`\n"
    "- `parsed_final`\n"
    "- `parse_error`\n"
    "- `tool_start`\n"
    "- `tool_result`\n"
    "- `tool_not_found`\n"
    "- `final`\n"
    "- `max_iterations`\n"
    "\n"
    "With a `thread_id` (the agent made with a `checkpointer`) the run continues\n"
    "that thread's conversation and every turn is saved before its last event.";

constexpr const char* kTextReactEventStreamDoc =
    "Iterator of TextReActAgent events. `__next__` blocks on the receiver\n"
    "with the GIL released, returns one event dict, or raises StopIteration.";

constexpr const char* kSupervisorDoc =
    "Supervisor multi-agent \xe2\x80\x94 a supervisor LLM delegates to named worker ReactAgents\n"
    "via handoff/finish tools.";

constexpr const char* kPlanExecuteDoc =
    "Plan-and-Execute agent. Two-phase: planner LLM emits a numbered list\n"
    "of steps; per-step ReactAgent worker executes each in sequence.\n"
    "Different model for planner vs executor allows cheap-planner /\n"
    "capable-executor cost optimization.\n"
    "\n"
    "```python\n"
    "agent = PlanAndExecuteAgent(planner, executor, tools=[calculator],\n"
    "                            max_steps=5, max_iterations_per_step=4)\n"
    "result = agent.invoke(\"Compare the populations of three cities\")\n"
    "print(result[\"plan\"])\n"
    "print(result[\"steps\"])\n"
    "print(result[\"final_answer\"])\n"
    "```";

constexpr const char* kDeepAgentDoc =
    "create_deep_agent(model, tools=None, system_prompt=None, agents_md_path=None, skills_dir=None, "
    "max_iterations=15, with_planning=True, with_vfs=True)\n--\n\n"
    "Build a `ReactAgent` prepared for multi-step work.\n"
    "\n"
    "- `model`: any chat model of the module, wrapped or not.\n"
    "- `tools`: extra tools, added before the automatic `PlanningTool` and\n"
    "  `VirtualFilesystemTool`.\n"
    "- `system_prompt`: the base prompt; the default explains how to use the\n"
    "  planning tool and the virtual filesystem.\n"
    "- `agents_md_path`: a project memory file (plain Markdown) put into the\n"
    "  prompt under \"## Memory (AGENTS.md)\"; a missing file is no error.\n"
    "- `skills_dir`: a directory of Markdown (.md) skill files, one block each\n"
    "  in the \"## Skills\" section.\n"
    "- `max_iterations`: the agent's turn limit.\n"
    "- `with_planning` / `with_vfs`: False leaves that tool out (to supply\n"
    "  your own, for instance).";

}  // namespace

PyMethodDef* create_deep_agent_def() {
  static PyMethodDef def = waiting<create_deep_agent_py>("create_deep_agent", kDeepAgentDoc);
  return &def;
}

Ref message_to_agent_dict(const Message& message) {
  Ref d = new_dict();
  dict_set_interned(d.get(), "role", interned_text(core::role_name(message.role)));
  dict_set_str(d.get(), "content", core::message_text(message));
  if (!message.tool_calls.empty()) {
    Ref calls = new_list();
    for (const core::ToolCall& call : message.tool_calls) {
      Ref c = new_dict();
      dict_set_str(c.get(), "id", call.id);
      dict_set_str(c.get(), "name", call.name);
      dict_set_str(c.get(), "arguments", json::dump_compact(call.arguments));
      list_append(calls.get(), c.get());
    }
    dict_set(d.get(), "tool_calls", std::move(calls));
  }
  if (message.tool_call_id) dict_set_str(d.get(), "tool_call_id", *message.tool_call_id);
  return d;
}

Ref agent_state_to_py(const std::vector<Message>& messages, std::uint32_t iterations) {
  Ref d = new_dict();
  dict_set_u64(d.get(), "iterations", iterations);
  dict_set(d.get(), "messages", messages_to_agent_list(messages));
  return d;
}

constexpr const char* kReactInvokeDoc =
    "invoke($self, user, thread_id=None)\n--\n\n"
    "Run the tool-call loop on `user` until the model stops. With a `thread_id`\n"
    "(the agent made with a `checkpointer`) the run continues that thread's\n"
    "conversation and is saved into it after every step. Returns\n"
    "`{\"iterations\", \"messages\"}`. Raises `ValueError` when `thread_id` is given\n"
    "without a checkpointer or the thread's last run did not end (finish it with\n"
    "`resume`), `RuntimeError` when the run or a save fails.";

constexpr const char* kReactResumeDoc =
    "resume($self, thread_id)\n--\n\n"
    "Finish the run the thread's latest checkpoint left unfinished (its process\n"
    "died mid-run); a thread whose run ended gives its state back unchanged.\n"
    "Returns `{\"iterations\", \"messages\"}`. Raises `ValueError` without a\n"
    "checkpointer, `RuntimeError` for a thread without checkpoints or a failed run.";

constexpr const char* kSupervisorInvokeDoc =
    "invoke($self, user, thread_id=None)\n--\n\n"
    "Run the supervisor on `user`. With a `thread_id` (the agent made with a\n"
    "`checkpointer`) the run continues that thread's conversation and is saved\n"
    "into it after every step. Returns `{\"iterations\", \"messages\"}`. Raises\n"
    "`ValueError` when `thread_id` is given without a checkpointer or the\n"
    "thread's last run did not end (finish it with `resume`), `RuntimeError`\n"
    "when the run or a save fails.";

constexpr const char* kSupervisorResumeDoc =
    "resume($self, thread_id)\n--\n\n"
    "Finish the supervisor run the thread's latest checkpoint left unfinished;\n"
    "a thread whose run ended gives its state back unchanged. Returns\n"
    "`{\"iterations\", \"messages\"}`. Raises `ValueError` without a checkpointer,\n"
    "`RuntimeError` for a thread without checkpoints or a failed run.";

constexpr const char* kTextInvokeDoc =
    "invoke($self, user, thread_id=None)\n--\n\n"
    "Run the prose ReAct loop on `user`. With a `thread_id` (the agent made with\n"
    "a `checkpointer`) the run continues that thread's conversation and every\n"
    "turn is saved into it. Returns `{\"final_answer\", \"iterations\",\n"
    "\"stopped_reason\", \"trace\"}`. Raises `ValueError` when `thread_id` is given\n"
    "without a checkpointer or the thread's last run did not end (finish it with\n"
    "`resume`), `RuntimeError` when the model or a save fails.";

constexpr const char* kTextResumeDoc =
    "resume($self, thread_id)\n--\n\n"
    "Finish the run the thread's latest checkpoint left unfinished, from its\n"
    "last saved turn. Returns the same dict as `invoke`, its trace holding the\n"
    "resumed turns. Raises `ValueError` without a checkpointer or when the\n"
    "thread's last run ended, `RuntimeError` for a thread without checkpoints,\n"
    "a failed model call or save.";

constexpr const char* kPlanInvokeDoc =
    "invoke($self, task, thread_id=None)\n--\n\n"
    "Plan `task`, then run each step. With a `thread_id` (the agent made with a\n"
    "`checkpointer`) the planner also sees the thread's earlier tasks and\n"
    "answers, and the plan and every step's output are saved into the thread.\n"
    "Returns `{\"plan\", \"steps\", \"final_answer\"}`. Raises `ValueError` when\n"
    "`thread_id` is given without a checkpointer or the thread's last run did\n"
    "not end (finish it with `resume`), `RuntimeError` when a model, a step or a\n"
    "save fails.";

constexpr const char* kPlanResumeDoc =
    "resume($self, thread_id)\n--\n\n"
    "Finish the run the thread's latest checkpoint left unfinished: the steps\n"
    "after the last saved one, with the saved plan and outputs. Returns the same\n"
    "dict as `invoke`. Raises `ValueError` without a checkpointer or when the\n"
    "thread's last run ended, `RuntimeError` for a thread without checkpoints\n"
    "or a failed step or save.";

// ---------------------------------------------------------------------------
// Class descriptors

template <>
ClassDef& class_def<ReactAgentObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ReactAgentObject>(
        "ReactAgent", kModule, "(model, tools, system_prompt=None, max_iterations=10, checkpointer=None)",
        kReactAgentDoc);
    c.slots = {slot_new<react_agent_new_py>()};
    c.methods = {
        waiting<react_agent_invoke_py>("invoke", kReactInvokeDoc),
        waiting<react_agent_resume_py>("resume", kReactResumeDoc),
        streaming<react_agent_stream_py<false>>("stream", kStreamDoc),
        streaming<react_agent_stream_py<true>>("stream_tokens", kStreamTokensDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<AgentEventStreamObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<AgentEventStreamObject>("AgentEventStream", kModule, nullptr, kAgentEventStreamDoc);
    c.slots = {slot_iter<stream_iter<AgentEventStreamObject>>(), slot_next<agent_stream_next>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<TextReActAgentObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<TextReActAgentObject>(
        "TextReActAgent", kModule,
        "(model, tools, system_prompt=None, max_iterations=10, auto_format_instructions=True, checkpointer=None)",
        kTextReActDoc);
    c.slots = {slot_new<text_react_new_py>()};
    c.methods = {
        waiting<text_react_invoke_py>("invoke", kTextInvokeDoc),
        waiting<text_react_resume_py>("resume", kTextResumeDoc),
        streaming<text_react_stream_py>("stream", kTextStreamDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<TextReactEventStreamObject>() {
  static ClassDef d = [] {
    ClassDef c =
        make_class<TextReactEventStreamObject>("TextReactEventStream", kModule, nullptr, kTextReactEventStreamDoc);
    c.slots = {slot_iter<stream_iter<TextReactEventStreamObject>>(), slot_next<text_stream_next>()};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SupervisorAgentObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SupervisorAgentObject>("SupervisorAgent", kModule,
                                                   "(model, workers, system_prompt=None, max_hops=6, checkpointer=None)",
                                                   kSupervisorDoc);
    c.slots = {slot_new<supervisor_new_py>()};
    c.methods = {
        waiting<supervisor_invoke_py>("invoke", kSupervisorInvokeDoc),
        waiting<supervisor_resume_py>("resume", kSupervisorResumeDoc),
        method_noargs<supervisor_worker_names_py>("worker_names", "worker_names($self)\n--\n\n"
            "The workers' names, in the order given, as the supervisor routes to them.\n"
            "\n"
            "Returns:\n"
            "    List of str."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PlanAndExecuteAgentObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PlanAndExecuteAgentObject>(
        "PlanAndExecuteAgent", kModule,
        "(planner, executor=None, tools=None, planner_system=None, executor_system=None, max_steps=7, "
        "max_iterations_per_step=5, checkpointer=None)",
        kPlanExecuteDoc);
    c.slots = {slot_new<plan_execute_new_py>(), slot_repr<plan_execute_repr>()};
    c.methods = {
        waiting<plan_execute_invoke_py>("invoke", kPlanInvokeDoc),
        waiting<plan_execute_resume_py>("resume", kPlanResumeDoc),
    };
    return c;
  }();
  return d;
}

agents::ReactAgentPtr react_agent_from_py(PyObject* obj) { return borrow_ref<ReactAgentObject>(obj)->core; }

}  // namespace qv::py

#pragma GCC diagnostic pop
