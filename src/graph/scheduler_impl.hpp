// Template bodies of the scheduler. Included only by the sources that
// instantiate the engine for a state type.
#pragma once

#include <algorithm>
#include <any>
#include <concepts>
#include <atomic>
#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "graph/scheduler.hpp"
#include "rt/escape.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"
#include "trace/trace.hpp"

// GCC 12 destroys class temporaries made inside a co_await expression twice:
// arguments of awaited calls are built as named locals and moved in.
//
// GCC 12 flags the coroutine frames of these templates (allocated through
// Asio's frame allocator) with a false -Wmismatched-new-delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::graph {

namespace detail {

// What one node task hands back to the loop.
struct TaskOutcome {
  std::string node;
  std::variant<NodeOutput, GraphError> result;
  // The forked task's override did not merge: the run ends at once, no event.
  bool setup_failed = false;
};

// A superstep's state and how many of its tasks may still read it. A task's
// hold ends with a release on `holds`, read with acquire before the state is
// moved out. (use_count() and a fence say the same, but ThreadSanitizer does
// not see fences and reports every such move as a race.)
template <class S>
struct Snapshot {
  explicit Snapshot(S s) : state(std::move(s)) {}
  S state;
  std::atomic<std::size_t> holds{0};
};

template <class S>
class SnapshotHold {
 public:
  explicit SnapshotHold(std::shared_ptr<Snapshot<S>> s) : s_(std::move(s)) {
    s_->holds.fetch_add(1, std::memory_order_relaxed);
  }
  SnapshotHold(SnapshotHold&& o) noexcept : s_(std::move(o.s_)) {}
  SnapshotHold& operator=(SnapshotHold&&) = delete;
  ~SnapshotHold() { reset(); }
  const S& operator*() const { return s_->state; }
  void reset() {
    if (!s_) return;
    s_->holds.fetch_sub(1, std::memory_order_release);
    s_.reset();
  }

 private:
  std::shared_ptr<Snapshot<S>> s_;
};

template <class S>
struct TaskInput {
  TaskDispatch task;
  SnapshotHold<S> snapshot;  // the superstep's state, copied once the permit is held
  GraphNode<S> node;
  StateReducer<S> reducer;
  rt::Semaphore semaphore;
  rt::CancelToken cancel;
  std::uint64_t step = 0;
  std::optional<GraphEventSender> events;
  // Nothing runs beside it, so no sibling can cancel it: the node is awaited
  // without a race against the token.
  bool lone = false;
};

template <class S>
S call_reducer(const StateReducer<S>& reducer, S state, Json update) {
  try {
    return (*reducer)(std::move(state), std::move(update));
  } catch (const qv::Error& e) {
    throw GraphError::core(e);
  }
}

template <class S>
concept NativeUpdates = requires(const StateReducer<S>& r, S s, std::any& a) {
  { StateTraits<S>::merge_native(r, std::move(s), a) } -> std::same_as<S>;
  { StateTraits<S>::native_json(a) } -> std::same_as<Json>;
};

template <class S>
bool has_update(const NodeOutput& output) {
  if constexpr (NativeUpdates<S>) {
    if (output.native.has_value()) return true;
  }
  return !output.update.is_null();
}

// The update as the node's JSON form, for events.
template <class S>
Json update_json(const NodeOutput& output) {
  if constexpr (NativeUpdates<S>) {
    if (output.native.has_value()) return StateTraits<S>::native_json(output.native);
  }
  return output.update;
}

template <class S>
S merge_output(const StateReducer<S>& reducer, S state, NodeOutput& output) {
  if constexpr (NativeUpdates<S>) {
    if (output.native.has_value()) {
      try {
        return StateTraits<S>::merge_native(reducer, std::move(state), output.native);
      } catch (const GraphError&) {
        throw;
      } catch (const qv::Error& e) {
        throw GraphError::core(e);
      }
    }
  }
  return call_reducer(reducer, std::move(state), std::move(output.update));
}

template <class S>
asio::awaitable<std::optional<NodeOutput>> call_node(GraphNode<S> node, S input) {
  co_return co_await (*node)(std::move(input));
}

inline asio::awaitable<std::optional<NodeOutput>> wait_cancelled(rt::CancelToken token) {
  co_await token.cancelled();
  co_return std::nullopt;
}

template <class S>
asio::awaitable<TaskOutcome> node_task(TaskInput<S> in) {
  trace::Span span;
  if (trace::enabled(trace::Level::Info, kSchedulerTarget)) {
    span = trace::Span(trace::Level::Info, kSchedulerTarget, "node", {{"name", in.task.node}, {"step", in.step}});
  }
  // Busy only while this task runs: it leaves the span across each wait.
  trace::Span::Entered entered(span);
  TaskOutcome out;
  out.node = in.task.node;
  rt::Permit permit;
  {
    auto away = entered.away();
    permit = co_await in.semaphore.acquire();
  }

  std::optional<S> input;
  if (in.task.is_forked() && !in.task.override_update.is_null()) {
    try {
      input.emplace(call_reducer(in.reducer, StateTraits<S>::copy(*in.snapshot), in.task.override_update));
    } catch (const GraphError& e) {
      out.result = e;
      out.setup_failed = true;
      co_return out;
    }
  } else {
    input.emplace(StateTraits<S>::copy(*in.snapshot));
  }
  in.snapshot.reset();

  if (in.events) {
    GraphEvent event = NodeStart{in.task.node, in.step};
    auto away = entered.away();
    co_await emit_graph_event(in.events, std::move(event));
  }

  // Cancellation is tested first whenever the task wakes: a cancelled run
  // wins over a node that could finish at once.
  if (in.cancel.is_cancelled()) {
    out.result = GraphError::cancelled();
    co_return out;
  }
  try {
    std::optional<NodeOutput> done;
    {
      auto away = entered.away();
      if (in.lone) {
        done = co_await call_node<S>(in.node, std::move(*input));
      } else {
        auto raced = co_await rt::race(call_node<S>(in.node, std::move(*input)), wait_cancelled(in.cancel));
        done = std::move(raced.value);
      }
    }
    if (in.cancel.is_cancelled() || !done) {
      out.result = GraphError::cancelled();
    } else {
      out.result = std::move(*done);
    }
  } catch (const GraphError& e) {
    out.result = in.cancel.is_cancelled() ? GraphError::cancelled() : e;
  } catch (const qv::Error& e) {
    out.result = in.cancel.is_cancelled() ? GraphError::cancelled() : GraphError::core(e);
  }
  co_return out;
}

template <class S>
asio::awaitable<void> save_checkpoint(RunContext<S>& ctx, const S& state, const std::vector<TaskDispatch>& tasks,
                                      std::optional<PendingInterrupt> interrupt, std::uint64_t step) {
  if (ctx.checkpointer->discards_all()) co_return;
  Checkpoint c;
  c.thread_id = ctx.thread_id;
  c.step = step;
  if constexpr (requires { StateTraits<S>::image(state); }) {
    if (ctx.checkpointer->keeps_images()) c.image = StateTraits<S>::image(state);
  }
  if (!c.image) c.state = StateTraits<S>::encode(state);
  auto [next_nodes, pending_sends] = split_ready_tasks(tasks);
  c.next_nodes = std::move(next_nodes);
  c.pending_sends = std::move(pending_sends);
  c.pending_interrupt = std::move(interrupt);
  c.ts_ms = now_unix_ms();
  co_await ctx.checkpointer->put(std::move(c));
}

// The snapshot itself once no task holds it any more, else a copy.
template <class S>
S take_or_copy(Snapshot<S>& snapshot) {
  if (snapshot.holds.load(std::memory_order_acquire) == 0) return std::move(snapshot.state);
  return StateTraits<S>::copy(snapshot.state);
}

// Drops END tasks and repeated Normal tasks (first occurrence kept).
inline std::vector<TaskDispatch> clean_ready(std::vector<TaskDispatch> ready) {
  // A chain's one successor needs no set of names seen.
  if (ready.size() == 1) {
    if (ready.front().node == END) ready.clear();
    return ready;
  }
  std::vector<TaskDispatch> tasks;
  tasks.reserve(ready.size());
  std::unordered_set<std::string> seen;
  for (auto& t : ready) {
    if (t.node == END) continue;
    if (!t.is_forked() && !seen.insert(t.node).second) continue;
    tasks.push_back(std::move(t));
  }
  return tasks;
}

}  // namespace detail

template <class S>
std::vector<std::string> edge_successors(const StateGraph<S>& graph, const std::string& node, const S& state) {
  std::vector<std::string> out;
  auto it = graph.edges.find(node);
  if (it == graph.edges.end()) return out;
  for (const auto& edge : it->second) {
    if (const auto* target = std::get_if<std::string>(&edge)) {
      out.push_back(*target);
      continue;
    }
    std::vector<std::string> names;
    try {
      names = (*std::get<GraphRouter<S>>(edge))(state);
    } catch (const qv::Error& e) {
      throw GraphError::core(e);
    }
    for (auto& n : names) out.push_back(std::move(n));
  }
  return out;
}

// A router runs synchronously inside the loop, out of reach of the run's
// cancellation: what it waits for asks the run's stop token instead.
template <class S>
std::vector<std::string> routed_successors(const RunContext<S>& ctx, const std::string& node, const S& state) {
  std::optional<rt::StopScope> scope;
  if (ctx.stop) scope.emplace(*ctx.stop);
  return edge_successors(*ctx.graph, node, state);
}

template <class S>
asio::awaitable<S> run_supersteps(RunContext<S>& ctx, std::vector<TaskDispatch> ready, S state) {
  const StateGraph<S>& graph = *ctx.graph;
  rt::Semaphore semaphore(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(graph.max_parallel, 1, kMaxParallelLimit)));

  for (;;) {
    std::vector<TaskDispatch> tasks = detail::clean_ready(std::move(ready));
    // A run with nothing left has finished, whatever its step count.
    if (tasks.empty()) co_return state;
    if (ctx.step >= graph.recursion_limit) {
      throw GraphError::other(fmt::format("recursion limit ({}) reached", graph.recursion_limit));
    }

    const bool skip_before = std::exchange(ctx.resume_flag, false);
    if (!skip_before && !graph.interrupt_before_nodes.empty()) {
      auto hit = std::find_if(tasks.begin(), tasks.end(), [&](const TaskDispatch& t) {
        return graph.interrupt_before_nodes.contains(t.node);
      });
      if (hit != tasks.end()) {
        const std::string node = hit->node;
        {
          std::optional<PendingInterrupt> interrupt = PendingInterrupt{node, nullptr};
          co_await detail::save_checkpoint(ctx, state, tasks, std::move(interrupt), ctx.step);
        }
        {
          GraphEvent event = Interrupt{node, ctx.step, nullptr};
          co_await emit_graph_event(ctx.events, std::move(event));
        }
        throw GraphError::interrupted(node);
      }
    }

    const std::uint64_t n = ++ctx.step;

    // Every name is looked up before anything is spawned, so a missing node
    // starts no sibling.
    std::vector<GraphNode<S>> handles;
    std::vector<std::string> names;
    handles.reserve(tasks.size());
    names.reserve(tasks.size());
    for (const auto& t : tasks) {
      auto it = graph.nodes.find(t.node);
      if (it == graph.nodes.end()) throw GraphError::unknown_node(t.node);
      handles.push_back(it->second);
      names.push_back(t.node);
    }

    // One snapshot per superstep; each task copies it once it holds a permit.
    auto snapshot = std::make_shared<detail::Snapshot<S>>(std::move(state));
    std::optional<S> merged;  // the live state once an update was merged
    auto live = [&]() -> const S& { return merged ? *merged : snapshot->state; };

    rt::TaskSet<detail::TaskOutcome> set;
    // A lone task runs on this coroutine's own executor: nothing runs beside
    // it, and starting and joining it then costs no thread hand-off.
    const bool lone = tasks.size() == 1;
    std::optional<asio::any_io_executor> here;
    if (lone) here = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      detail::SnapshotHold<S> hold(snapshot);
      auto task = detail::node_task<S>(detail::TaskInput<S>{std::move(tasks[i]), std::move(hold), std::move(handles[i]),
                                                            graph.reducer, semaphore,
                                                            lone ? ctx.cancel : ctx.cancel.child(), n, ctx.events,
                                                            lone});
      if (here) set.spawn_on(*here, std::move(task));
      else set.spawn(std::move(task));
    }

    std::vector<TaskDispatch> next;
    std::optional<GraphError> first_error;
    auto record = [&](GraphError e) {
      if (!first_error) first_error = std::move(e);
    };

    for (;;) {
      std::optional<rt::Joined<detail::TaskOutcome>> joined;
      try {
        joined = co_await set.join_next();
      } catch (const rt::Escape&) {
        // A node asked to stop: the set aborted its siblings, and what they
        // run beneath (Python callbacks) sees the run's token fire too.
        ctx.cancel.cancel();
        throw;
      }
      if (!joined) break;
      if (const rt::JoinError* failure = joined->failure()) {
        trace::event(trace::Level::Warn, kSchedulerTarget, fmt::format("node join error: {}", failure->describe()));
        GraphError e = GraphError::node_panicked(names[joined->index], failure->message);
        {
          GraphEvent event = NodeError{names[joined->index], n, e.display()};
          co_await emit_graph_event(ctx.events, std::move(event));
        }
        record(std::move(e));
        ctx.cancel.cancel();
        continue;
      }
      if (const qv::Error* error = joined->error()) {
        GraphError e = GraphError::core(*error);
        // Siblings are stopped before anyone can see the error and react.
        ctx.cancel.cancel();
        {
          GraphEvent event = NodeError{names[joined->index], n, e.display()};
          co_await emit_graph_event(ctx.events, std::move(event));
        }
        record(std::move(e));
        continue;
      }
      detail::TaskOutcome& outcome = joined->value();
      if (auto* e = std::get_if<GraphError>(&outcome.result)) {
        if (outcome.setup_failed) throw *e;
        ctx.cancel.cancel();
        {
          GraphEvent event = NodeError{outcome.node, n, e->display()};
          co_await emit_graph_event(ctx.events, std::move(event));
        }
        record(std::move(*e));
        continue;
      }
      NodeOutput& output = std::get<NodeOutput>(outcome.result);
      if (ctx.events) {
        GraphEvent event = NodeEnd{outcome.node, n, detail::update_json<S>(output)};
        co_await emit_graph_event(ctx.events, std::move(event));
      }
      if (detail::has_update<S>(output)) {
        S base = merged ? std::move(*merged) : detail::take_or_copy(*snapshot);
        merged.reset();
        merged.emplace(detail::merge_output(graph.reducer, std::move(base), output));
      }
      if (output.goto_) {
        for (auto& name : *output.goto_) next.push_back(TaskDispatch::normal(std::move(name)));
      } else {
        for (auto& name : routed_successors(ctx, outcome.node, live())) {
          next.push_back(TaskDispatch::normal(std::move(name)));
        }
      }
      for (auto& send : output.sends) {
        next.push_back(TaskDispatch::forked(std::move(send.goto_), std::move(send.update)));
      }
      if (graph.interrupt_after_nodes.contains(outcome.node)) {
        {
          std::optional<PendingInterrupt> interrupt = PendingInterrupt{outcome.node, nullptr};
          co_await detail::save_checkpoint(ctx, live(), next, std::move(interrupt), n);
        }
        {
          GraphEvent event = Interrupt{outcome.node, n, nullptr};
          co_await emit_graph_event(ctx.events, std::move(event));
        }
        ctx.cancel.cancel();
        throw GraphError::interrupted(outcome.node);
      }
    }
    if (first_error) throw std::move(*first_error);

    state = merged ? std::move(*merged) : detail::take_or_copy(*snapshot);
    snapshot.reset();
    {
      std::optional<PendingInterrupt> interrupt;
      co_await detail::save_checkpoint(ctx, state, next, std::move(interrupt), n);
    }
    if (trace::enabled(trace::Level::Debug, kSchedulerTarget)) {
      trace::event(trace::Level::Debug, kSchedulerTarget, "superstep done",
                   {{"step", n}, {"next", tasks_text(next)}});
    }
    ready = std::move(next);
  }
}

template <class S>
asio::awaitable<S> run_from_start(RunContext<S>& ctx, S state) {
  {
    GraphEvent event = GraphStart{ctx.thread_id};
    co_await emit_graph_event(ctx.events, std::move(event));
  }
  std::vector<TaskDispatch> ready;
  for (auto& name : routed_successors(ctx, std::string(START), state)) {
    ready.push_back(TaskDispatch::normal(std::move(name)));
  }
  S final_state = co_await run_supersteps(ctx, std::move(ready), std::move(state));
  {
    GraphEvent event = GraphEnd{ctx.thread_id, ctx.step};
    co_await emit_graph_event(ctx.events, std::move(event));
  }
  co_return final_state;
}

template <class S>
asio::awaitable<S> run_graph_from_start(CompiledGraph<S> compiled, S state, std::optional<std::string> thread_id) {
  const bool named = thread_id.has_value();
  RunContext<S> ctx = make_run_context(std::move(thread_id), compiled);
  if (named) co_return co_await run_from_start(ctx, std::move(state));
  // Nobody can name a generated thread once the call returns: its
  // checkpoints go with it, so a long-lived service does not grow.
  std::optional<S> out;
  std::exception_ptr failure;
  try {
    out.emplace(co_await run_from_start(ctx, std::move(state)));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await compiled.checkpointer->clear(ctx.thread_id);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

template <class S>
asio::awaitable<void> run_to_end(RunContext<S>& ctx, S state) {
  co_await run_from_start(ctx, std::move(state));
}

template <class S>
asio::awaitable<void> run_graph_streamed(CompiledGraph<S> compiled, S state, std::optional<std::string> thread_id,
                                         GraphEventSender sender, rt::CancelToken stop) {
  const bool named = thread_id.has_value();
  RunContext<S> ctx = make_run_context(std::move(thread_id), compiled);
  ctx.events = std::move(sender);
  ctx.stop = stop;
  std::optional<GraphError> failure;
  std::exception_ptr aborted;
  bool stopped = false;
  try {
    std::vector<asio::awaitable<void>> contenders;
    contenders.push_back(run_to_end(ctx, std::move(state)));
    contenders.push_back(stop.cancelled());
    auto raced = rt::race(std::move(contenders));
    const rt::Raced<void> winner = co_await std::move(raced);
    stopped = winner.index == 1;  // nobody reads on
  } catch (const GraphError& e) {
    failure = e;
  } catch (const rt::Escape&) {
    aborted = std::current_exception();
  } catch (const std::exception& e) {
    // A fault must not end the stream as if the run had succeeded.
    failure = GraphError::other(e.what());
  }
  // As for invoke: a thread the caller did not name goes with its run, so a
  // service that streams every request does not grow. The stream ends (its
  // channel closes) only after this, however the run ended or was dropped.
  if (!named) {
    try {
      co_await compiled.checkpointer->clear(ctx.thread_id);
    } catch (const GraphError& e) {
      if (!failure) failure = e;
    } catch (const qv::Error& e) {
      if (!failure) failure = GraphError::core(e);
    }
  }
  if (stopped) co_return;
  if (aborted) {
    GraphStreamItem last(std::move(aborted));
    co_await ctx.events->send(std::move(last));
  } else if (failure) {
    GraphStreamItem last(std::move(*failure));
    co_await ctx.events->send(std::move(last));
  }
}

template <class S>
asio::awaitable<S> resume_graph(CompiledGraph<S> compiled, std::string thread_id, Json update) {
  std::optional<Checkpoint> latest = co_await compiled.checkpointer->latest(thread_id);
  if (!latest) throw GraphError::checkpoint("no checkpoint for " + thread_id);
  S state = StateTraits<S>::decode(latest->state);
  state = detail::call_reducer(compiled.graph->reducer, std::move(state), std::move(update));

  RunContext<S> ctx = make_run_context(std::optional<std::string>(std::move(thread_id)), compiled);
  ctx.resume_flag = true;
  {
    GraphEvent event = GraphStart{ctx.thread_id};
    co_await emit_graph_event(ctx.events, std::move(event));
  }
  std::vector<TaskDispatch> ready;
  for (auto& name : latest->next_nodes) ready.push_back(TaskDispatch::normal(std::move(name)));
  for (auto& send : latest->pending_sends) {
    ready.push_back(TaskDispatch::forked(std::move(send.node), std::move(send.override_update)));
  }
  S final_state = co_await run_supersteps(ctx, std::move(ready), std::move(state));
  {
    GraphEvent event = GraphEnd{ctx.thread_id, ctx.step};
    co_await emit_graph_event(ctx.events, std::move(event));
  }
  co_return final_state;
}

template <class S>
GraphEventStream start_graph_stream(CompiledGraph<S> compiled, S state, std::optional<std::string> thread_id,
                                    std::size_t capacity) {
  auto [tx, rx] = rt::channel<GraphStreamItem>(capacity);
  rt::CancelToken stop;
  rt::spawn(run_graph_streamed<S>(std::move(compiled), std::move(state), std::move(thread_id), std::move(tx), stop));
  return GraphEventStream(std::move(rx), std::move(stop));
}

}  // namespace qv::graph

#pragma GCC diagnostic pop
