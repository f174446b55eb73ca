#include "graph/json_state.hpp"

#include <algorithm>

#include "graph/scheduler_impl.hpp"
#include "json/msgpack.hpp"

namespace qv::graph {

Json merge_json_state(Json state, Json update) {
  if (!state.is_object() || !update.is_object()) return state;
  for (auto& [key, value] : update.items()) {
    auto held = state.find(key);
    if (held != state.end() && held->is_array() && value.is_array()) {
      for (auto& item : value) held->push_back(std::move(item));
    } else {
      state[key] = std::move(value);
    }
  }
  return state;
}

StateReducer<Json> json_state_reducer() {
  static const StateReducer<Json> reducer = std::make_shared<const ReducerFn<Json>>(
      [](Json s, Json u) { return merge_json_state(std::move(s), std::move(u)); });
  return reducer;
}

JsonGraph make_json_graph(std::uint64_t max_parallel, std::uint64_t recursion_limit) {
  return JsonGraph(json_state_reducer(), max_parallel, recursion_limit);
}

std::string encode_json_state(const Json& state) {
  try {
    json::msgpack::Bytes bytes = json::msgpack::encode(state);
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    throw GraphError::msgpack_encode(e.what());
  }
}

Json decode_json_state(std::string_view bytes) {
  try {
    return json::msgpack::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const json::msgpack::DecodeError& e) {
    throw GraphError::msgpack_decode(e.what());
  }
}

GraphNode<Json> subgraph_node(JsonCompiledGraph sub) {
  return std::make_shared<const NodeFn<Json>>([sub = std::move(sub)](Json state) -> asio::awaitable<NodeOutput> {
    // The frame owns its own handles to the subgraph.
    JsonCompiledGraph graph = sub;
    Json final_state;
    try {
      final_state = co_await run_graph_from_start<Json>(std::move(graph), std::move(state), std::nullopt);
    } catch (const GraphError& e) {
      throw GraphError::other("subgraph: " + e.display());
    }
    co_return node_output_set_update(std::move(final_state));
  });
}

void add_subgraph(JsonGraph& graph, std::string name, JsonCompiledGraph sub) {
  graph.add_node(std::move(name), subgraph_node(std::move(sub)));
}

asio::awaitable<std::vector<HistoryEntry>> load_state_history(std::shared_ptr<Checkpointer> checkpointer,
                                                              std::string thread_id) {
  std::vector<Checkpoint> list = co_await checkpointer->list(std::move(thread_id));
  std::stable_sort(list.begin(), list.end(),
                   [](const Checkpoint& a, const Checkpoint& b) { return a.step < b.step; });
  std::vector<HistoryEntry> out;
  out.reserve(list.size());
  for (auto& c : list) {
    Json state;
    try {
      state = decode_json_state(c.state);
    } catch (const GraphError& e) {
      throw GraphError::checkpoint("decode state: " + e.detail());
    }
    out.push_back(HistoryEntry{std::move(c.thread_id), c.step, std::move(state), std::move(c.next_nodes),
                               std::move(c.pending_interrupt), c.ts_ms});
  }
  co_return out;
}

template std::vector<std::string> edge_successors<Json>(const JsonGraph&, const std::string&, const Json&);
template asio::awaitable<Json> run_from_start<Json>(RunContext<Json>&, Json);
template asio::awaitable<Json> run_supersteps<Json>(RunContext<Json>&, std::vector<TaskDispatch>, Json);
template asio::awaitable<Json> run_graph_from_start<Json>(JsonCompiledGraph, Json, std::optional<std::string>);
template asio::awaitable<void> run_graph_streamed<Json>(JsonCompiledGraph, Json, std::optional<std::string>,
                                                        GraphEventSender, rt::CancelToken);
template asio::awaitable<Json> resume_graph<Json>(JsonCompiledGraph, std::string, Json);
template GraphEventStream start_graph_stream<Json>(JsonCompiledGraph, Json, std::optional<std::string>,
                                                   std::size_t);

}  // namespace qv::graph
