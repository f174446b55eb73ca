// Running a compiled graph in supersteps: the ready tasks run concurrently up
// to max_parallel, their results are merged and routed in completion order, a
// checkpoint is saved after every superstep, and runs stop at interrupts, node
// failures or the recursion limit. Entries are instantiated for the JSON state
// (graph/json_state.hpp) and the agent state (graph/agent_state.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/checkpoint.hpp"
#include "graph/error.hpp"
#include "graph/graph.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/time.hpp"

namespace qv::graph {

// What a state type provides to run in the engine, specialised per type:
//   static S copy(const S&);                    deep copy for a task's input
//   static std::string encode(const S&);        checkpoint bytes; throws msgpack_encode
//   static S decode(std::string_view);          only for resumed types; throws msgpack_decode
// and, for a type whose nodes may set NodeOutput::native:
//   static S merge_native(const StateReducer<S>&, S, std::any&);  the reducer's merge of it
//   static Json native_json(const std::any&);   its JSON form, as `update` would hold it
template <class S>
struct StateTraits;

// Tracing target of the scheduler's spans and events.
inline constexpr std::string_view kSchedulerTarget = "quorvane_graph::scheduler";

// Capacity of the channel behind start_graph_stream.
inline constexpr std::size_t GRAPH_STREAM_CAPACITY = 64;

// Milliseconds since the Unix epoch from the system clock; 0 before it.
using rt::now_unix_ms;

// "t" followed by milliseconds since the epoch; strictly increasing within the
// process, so two runs started in one millisecond never share an id.
std::string generate_thread_id();

// What a streamed run's channel carries: its events, then, when the run did
// not succeed, its error as the last item.
// The run's end when it failed: its error, or the rt::Escape that stopped it.
using GraphStreamItem = std::variant<GraphEvent, GraphError, std::exception_ptr>;
using GraphEventSender = rt::Sender<GraphStreamItem>;

template <class S>
struct RunContext {
  std::string thread_id;
  std::shared_ptr<const StateGraph<S>> graph;
  std::shared_ptr<Checkpointer> checkpointer;
  rt::CancelToken cancel;  // cancelled only by the loop; each node task watches a child
  std::optional<rt::CancelToken> stop;  // a stream's stop(): routers' waits ask it
  std::optional<GraphEventSender> events;
  std::uint64_t step = 0;    // supersteps started by this run
  bool resume_flag = false;  // skips the interrupt-before test once
};

template <class S>
RunContext<S> make_run_context(std::optional<std::string> thread_id, const CompiledGraph<S>& compiled) {
  RunContext<S> ctx;
  ctx.thread_id = thread_id ? std::move(*thread_id) : generate_thread_id();
  ctx.graph = compiled.graph;
  ctx.checkpointer = compiled.checkpointer;
  return ctx;
}

// Sends the event when the run has a sender, waiting for room; a gone
// receiver drops it silently.
asio::awaitable<void> emit_graph_event(const std::optional<GraphEventSender>& events, GraphEvent event);

// Names of the Normal tasks, and node + override of the Forked ones, in order.
std::pair<std::vector<std::string>, std::vector<PendingSend>> split_ready_tasks(
    const std::vector<TaskDispatch>& tasks);

// The targets of the node's edges in edge order (routers' names in their
// order); duplicates and END kept. A router's GraphError propagates.
template <class S>
std::vector<std::string> edge_successors(const StateGraph<S>& graph, const std::string& node, const S& state);

// Emits GraphStart, runs from the successors of START, emits GraphEnd on
// success. Throws the run's GraphError.
template <class S>
asio::awaitable<S> run_from_start(RunContext<S>& ctx, S state);

// The superstep loop from `ready`. Throws the run's GraphError.
template <class S>
asio::awaitable<S> run_supersteps(RunContext<S>& ctx, std::vector<TaskDispatch> ready, S state);

// Invoke: runs from START with no event sender; returns the final state.
template <class S>
asio::awaitable<S> run_graph_from_start(CompiledGraph<S> compiled, S state, std::optional<std::string> thread_id);

// Stream: runs from START sending events through `sender`; when the run
// fails, its GraphError is sent as the last item. Never throws the run's error.
// Cancelling `stop` cancels the run, which then sends nothing more.
template <class S>
asio::awaitable<void> run_graph_streamed(CompiledGraph<S> compiled, S state, std::optional<std::string> thread_id,
                                         GraphEventSender sender, rt::CancelToken stop);

// Resume: continues the thread from its latest checkpoint after merging
// `update` into the decoded state. The step count and the recursion
// allowance start afresh; the first superstep skips interrupt-before.
template <class S>
asio::awaitable<S> resume_graph(CompiledGraph<S> compiled, std::string thread_id, Json update);

// The receiving end of a streamed run.
class GraphEventStream {
 public:
  GraphEventStream(rt::Receiver<GraphStreamItem> rx, rt::CancelToken stop) : rx_(std::move(rx)), stop_(std::move(stop)) {}

  // The next event; nullopt at the end. The end of a run that failed (or
  // stopped at an interrupt) throws that run's GraphError once; later calls
  // give nullopt.
  asio::awaitable<std::optional<GraphEvent>> next();

  // Cancels the run wherever it waits (a Ctrl-C of the reader): it ends
  // without a further event.
  void stop() const { stop_.cancel(); }

 private:
  rt::Receiver<GraphStreamItem> rx_;
  rt::CancelToken stop_;
};

// Starts run_graph_streamed as a detached task on the shared runtime with a
// channel of `capacity` items and returns its receiving end at once. Dropping
// the stream does not stop the run; stop() does.
template <class S>
GraphEventStream start_graph_stream(CompiledGraph<S> compiled, S state, std::optional<std::string> thread_id,
                                    std::size_t capacity = GRAPH_STREAM_CAPACITY);

}  // namespace qv::graph
