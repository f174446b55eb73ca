// Definition of a state graph: the builder, its compiled form, and the records
// that nodes, the scheduler and event streams exchange. Written once over the
// state type S; node updates and send overrides are always JSON values.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/checkpoint.hpp"
#include "graph/error.hpp"

namespace qv::graph {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Reserved names, compared as exact bytes. Neither is ever run as a node.
inline constexpr std::string_view START = "__start__";
inline constexpr std::string_view END = "__end__";

// Upper bound of max_parallel (the run's semaphore counts no further).
inline constexpr std::uint64_t kMaxParallelLimit = (std::uint64_t{1} << 61) - 1;

// A fan-out command: run `goto_` once on the state merged with `update`.
struct Send {
  std::string goto_;
  Json update;
};

struct NodeOutput {
  std::vector<Send> sends;
  // Absent: the node's edges decide its successors. Present (even empty):
  // exactly these names are the successors.
  std::optional<std::vector<std::string>> goto_;
  Json update;  // null: no update, the reducer is not called
  // Instead of `update`: the update in the state type's own form, merged by
  // its traits without the JSON form in between (which is built only for
  // whoever reads it, such as a NodeEnd event).
  std::any native;
};

NodeOutput node_output_set_update(Json update);
NodeOutput node_output_push_goto(NodeOutput output, std::string name);
NodeOutput node_output_push_send(NodeOutput output, Send send);

// One task of a superstep.
struct TaskDispatch {
  enum class Kind : std::uint8_t { Normal, Forked };
  Kind kind = Kind::Normal;
  std::string node;
  Json override_update;  // Forked only; null runs on a plain copy

  static TaskDispatch normal(std::string node) { return {Kind::Normal, std::move(node), nullptr}; }
  static TaskDispatch forked(std::string node, Json override_update) {
    return {Kind::Forked, std::move(node), std::move(override_update)};
  }
  bool is_forked() const noexcept { return kind == Kind::Forked; }
};

// Diagnostic forms, "Normal(a)", "Forked(b, {...})" and "[Normal(a), ...]".
std::string task_text(const TaskDispatch& task);
std::string tasks_text(const std::vector<TaskDispatch>& tasks);

// Events of a streamed run. Events carry no state.
struct GraphStart {
  std::string thread_id;
};
struct NodeStart {
  std::string node;
  std::uint64_t step = 0;
};
struct NodeEnd {
  std::string node;
  std::uint64_t step = 0;
  Json update;  // the node's update as returned
};
struct NodeError {
  std::string node;
  std::uint64_t step = 0;
  std::string error;  // display text of the node's GraphError
};
struct Interrupt {
  std::string node;
  std::uint64_t step = 0;
  Json payload;
};
struct GraphEnd {
  std::string thread_id;
  std::uint64_t steps = 0;
};
using GraphEvent = std::variant<GraphStart, NodeStart, NodeEnd, NodeError, Interrupt, GraphEnd>;

// Callables. Shared handles to thread-safe callables; one may run on several
// threads at once.
//
// A node gets the task's own copy of the state and yields its output; it fails
// by throwing GraphError (a thrown qv::Error counts as GraphError::core; any
// other exception is an abnormal end of the task).
template <class S>
using NodeFn = std::function<asio::awaitable<NodeOutput>(S)>;
template <class S>
using GraphNode = std::shared_ptr<const NodeFn<S>>;

// A router reads the live state and names successors (possibly none). It may
// throw GraphError, which fails the run.
template <class S>
using RouterFn = std::function<std::vector<std::string>(const S&)>;
template <class S>
using GraphRouter = std::shared_ptr<const RouterFn<S>>;

// Merges an update into a state; throws GraphError on failure.
template <class S>
using ReducerFn = std::function<S(S, Json)>;
template <class S>
using StateReducer = std::shared_ptr<const ReducerFn<S>>;

// One outgoing edge: a static target name, or a router.
template <class S>
using Edge = std::variant<std::string, GraphRouter<S>>;

template <class S>
class StateGraph {
 public:
  using State = S;

  explicit StateGraph(StateReducer<S> reducer_fn, std::uint64_t max_parallel_ = 16,
                      std::uint64_t recursion_limit_ = 25)
      : reducer(std::move(reducer_fn)), max_parallel(max_parallel_), recursion_limit(recursion_limit_) {}

  // Replaces a node of the same name. Any name is accepted.
  void add_node(std::string name, GraphNode<S> node) { nodes[std::move(name)] = std::move(node); }
  void add_node(std::string name, NodeFn<S> fn) {
    add_node(std::move(name), std::make_shared<const NodeFn<S>>(std::move(fn)));
  }
  void add_edge(std::string from, std::string to) { edges[std::move(from)].emplace_back(std::move(to)); }
  void add_conditional_edges(std::string from, GraphRouter<S> router) {
    edges[std::move(from)].emplace_back(std::move(router));
  }
  void add_conditional_edges(std::string from, RouterFn<S> fn) {
    add_conditional_edges(std::move(from), std::make_shared<const RouterFn<S>>(std::move(fn)));
  }
  void set_entry(std::string node) { add_edge(std::string(START), std::move(node)); }
  void interrupt_before(std::string node) { interrupt_before_nodes.insert(std::move(node)); }
  void interrupt_after(std::string node) { interrupt_after_nodes.insert(std::move(node)); }

  std::unordered_map<std::string, GraphNode<S>> nodes;
  // Source name to its edges in the order added; every list is non-empty.
  std::unordered_map<std::string, std::vector<Edge<S>>> edges;
  StateReducer<S> reducer;
  std::unordered_set<std::string> interrupt_before_nodes;
  std::unordered_set<std::string> interrupt_after_nodes;
  std::uint64_t max_parallel;
  std::uint64_t recursion_limit;
};

// A frozen graph and its checkpoint store. Copies share both; any number of
// runs may use one at the same time.
template <class S>
struct CompiledGraph {
  std::shared_ptr<const StateGraph<S>> graph;
  std::shared_ptr<Checkpointer> checkpointer;
};

namespace detail {
inline bool is_reserved(const std::string& name) { return name == START || name == END; }
}  // namespace detail

// Checks the definition and freezes it with a new, empty InMemoryCheckpointer.
// The builder is consumed whether or not the checks pass.
template <class S>
CompiledGraph<S> compile(StateGraph<S>&& builder) {
  StateGraph<S> graph = std::move(builder);
  if (!graph.edges.contains(std::string(START))) throw GraphError::entry_point_not_set();
  for (const auto& [source, list] : graph.edges) {
    if (!detail::is_reserved(source) && !graph.nodes.contains(source)) throw GraphError::unknown_node(source);
    for (const auto& edge : list) {
      if (const auto* target = std::get_if<std::string>(&edge)) {
        if (!detail::is_reserved(*target) && !graph.nodes.contains(*target)) {
          throw GraphError::unknown_node(*target);
        }
      }
    }
  }
  return CompiledGraph<S>{std::make_shared<const StateGraph<S>>(std::move(graph)),
                          std::make_shared<InMemoryCheckpointer>()};
}

}  // namespace qv::graph
