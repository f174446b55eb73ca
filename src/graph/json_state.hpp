// The JSON instance of the engine: the state of every graph built from Python.
// A state is one JSON value (in practice an object); updates merge key by key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/checkpoint.hpp"
#include "graph/graph.hpp"
#include "graph/scheduler.hpp"

namespace qv::graph {

using JsonGraph = StateGraph<Json>;
using JsonCompiledGraph = CompiledGraph<Json>;

// Top-level merge: when both are objects each key of the update replaces the
// state's value, except that an array given for an array is appended to it.
// Anything else leaves the state unchanged. Never fails.
Json merge_json_state(Json state, Json update);

// The shared stateless reducer that performs merge_json_state.
StateReducer<Json> json_state_reducer();

// An empty JSON graph using json_state_reducer().
JsonGraph make_json_graph(std::uint64_t max_parallel = 16, std::uint64_t recursion_limit = 25);

// MessagePack form of a JSON state, as stored in checkpoints. Encode throws
// GraphError::msgpack_encode, decode GraphError::msgpack_decode.
std::string encode_json_state(const Json& state);
Json decode_json_state(std::string_view bytes);

template <>
struct StateTraits<Json> {
  static Json copy(const Json& state) { return state; }
  static std::string encode(const Json& state) { return encode_json_state(state); }
  static Json decode(std::string_view bytes) { return decode_json_state(bytes); }
};

// A node that runs `sub` from its start (generated thread id, no events) on
// the state it is given and returns the final state as its update. A failed
// subgraph run fails the node with "subgraph: {}".
GraphNode<Json> subgraph_node(JsonCompiledGraph sub);
void add_subgraph(JsonGraph& graph, std::string name, JsonCompiledGraph sub);

// One decoded checkpoint of a thread's history.
struct HistoryEntry {
  std::string thread_id;
  std::uint64_t step = 0;
  Json state;
  std::vector<std::string> next_nodes;
  std::optional<PendingInterrupt> pending_interrupt;
  std::uint64_t ts_ms = 0;
};

// The thread's checkpoints ordered by step (stable), states decoded. A state
// that does not decode fails with CheckpointError "decode state: {}".
asio::awaitable<std::vector<HistoryEntry>> load_state_history(std::shared_ptr<Checkpointer> checkpointer,
                                                              std::string thread_id);

}  // namespace qv::graph
