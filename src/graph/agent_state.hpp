// The agent-state instance of the engine: the state of the tool-calling agent
// graph ("model" and "tools" nodes). Updates are JSON objects whose
// "messages" arrays are appended and whose "iterations" replaces the count.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "graph/graph.hpp"
#include "graph/scheduler.hpp"

namespace qv::graph {

using core::AgentState;
using AgentGraph = StateGraph<AgentState>;
using AgentCompiledGraph = CompiledGraph<AgentState>;

// What an agent node adds: messages to append and, optionally, a new count.
struct AgentUpdate {
  std::vector<core::Message> messages;
  std::optional<std::uint32_t> iterations;
};

// The update's JSON form: "messages" always, "iterations" when given. A
// message that does not convert makes the update null (no merge).
NodeOutput node_output_set_update(AgentUpdate update);
// The same update held as it is: merged without its JSON form when the graph
// merges with agent_state_reducer(), which gives the same state.
NodeOutput node_output_set_native(AgentUpdate update);
// The JSON form node_output_set_update stores.
Json agent_update_json(const AgentUpdate& update);

// Merges a JSON update through the state's JSON form; fails with
// GraphError::serialization when the merged form does not decode (bad
// "messages" or an "iterations" outside 0..4294967295). Keys other than the
// two vanish; a non-object update changes nothing.
AgentState merge_agent_state(AgentState state, Json update);

// The shared stateless reducer that performs merge_agent_state.
StateReducer<AgentState> agent_state_reducer();

// A JSON integer 0..4294967295; throws qv::Error::serialization otherwise.
std::uint32_t iterations_from_json(const Json& value);

// Checkpoint bytes (first byte 0x92); an encoding failure is msgpack_encode.
std::string encode_agent_state(const AgentState& state);
// The inverse, for threads kept in a durable store; throws msgpack_decode.
// The form does not say which of tool_call_id and name a lone string after
// the content is: it is the tool_call_id of a "tool" message and the name
// of any other.
AgentState decode_agent_state(std::string_view bytes);

template <>
struct StateTraits<AgentState> {
  static AgentState copy(const AgentState& state) { return state; }
  static std::string encode(const AgentState& state) { return encode_agent_state(state); }
  static AgentState merge_native(const StateReducer<AgentState>& reducer, AgentState state, std::any& update);
  static Json native_json(const std::any& update);
  static AgentState decode(std::string_view bytes) { return decode_agent_state(bytes); }
};

}  // namespace qv::graph
