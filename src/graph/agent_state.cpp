#include "graph/agent_state.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/model_json.hpp"
#include "core/model_msgpack.hpp"
#include "graph/scheduler_impl.hpp"

namespace qv::graph {

namespace {

std::string json_kind_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Core errors keep the reader's bare message in detail().
GraphError to_serialization(const qv::Error& e) {
  return GraphError::serialization(e.detail().empty() ? e.display() : e.detail());
}

}  // namespace

std::uint32_t iterations_from_json(const Json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > kMax) throw qv::Error::serialization(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
      throw qv::Error::serialization(fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    return static_cast<std::uint32_t>(n);
  }
  throw qv::Error::serialization(fmt::format("invalid type: {}, expected u32", json_kind_text(value)));
}

Json agent_update_json(const AgentUpdate& update) {
  Json obj = Json::object();
  try {
    obj["messages"] = core::messages_to_json_value(update.messages);
  } catch (const qv::Error&) {
    return Json();
  }
  if (update.iterations) obj["iterations"] = static_cast<std::uint64_t>(*update.iterations);
  return obj;
}

NodeOutput node_output_set_update(AgentUpdate update) { return node_output_set_update(agent_update_json(update)); }

NodeOutput node_output_set_native(AgentUpdate update) {
  NodeOutput out;
  out.native = std::move(update);
  return out;
}

namespace {

AgentState append_update(AgentState state, std::vector<core::Message>&& fresh, std::optional<std::uint32_t> iterations) {
  state.messages.reserve(state.messages.size() + fresh.size());
  for (auto& m : fresh) state.messages.push_back(std::move(m));
  if (iterations) state.iterations = *iterations;
  return state;
}

}  // namespace

// Messages always take their JSON form and read back from it unchanged (the
// tree checks no text until it is written), so the shared reducer's merge of
// that form is the plain append; another reducer gets the form itself.
AgentState StateTraits<AgentState>::merge_native(const StateReducer<AgentState>& reducer, AgentState state,
                                                 std::any& update) {
  auto& typed = std::any_cast<AgentUpdate&>(update);
  if (reducer == agent_state_reducer()) return append_update(std::move(state), std::move(typed.messages), typed.iterations);
  Json form = agent_update_json(typed);
  if (form.is_null()) return state;
  return (*reducer)(std::move(state), std::move(form));
}

Json StateTraits<AgentState>::native_json(const std::any& update) {
  return agent_update_json(std::any_cast<const AgentUpdate&>(update));
}

AgentState merge_agent_state(AgentState state, Json update) {
  // An empty object merges the state's JSON form with nothing, which reads
  // back as the same state.
  if (update.is_object() && update.empty()) return state;
  // The usual update appends messages and sets the count: read just the new
  // messages instead of taking the whole conversation through its JSON form.
  // Element errors name no position, so the texts are the same either way.
  if (update.is_object()) {
    auto added = update.find("messages");
    if (added != update.end() && added->is_array()) {
      std::vector<core::Message> fresh;
      std::optional<std::uint32_t> iterations;
      try {
        fresh = core::messages_from_json_value(*added);
        auto count = update.find("iterations");
        if (count != update.end()) iterations = iterations_from_json(*count);
      } catch (const qv::Error& e) {
        throw to_serialization(e);
      }
      return append_update(std::move(state), std::move(fresh), iterations);
    }
  }
  Json form = Json::object();
  try {
    form["messages"] = core::messages_to_json_value(state.messages);
  } catch (const qv::Error& e) {
    throw to_serialization(e);
  }
  form["iterations"] = static_cast<std::uint64_t>(state.iterations);
  if (update.is_object()) {
    for (auto& [key, value] : update.items()) {
      auto held = form.find(key);
      if (held != form.end() && held->is_array() && value.is_array()) {
        for (auto& item : value) held->push_back(std::move(item));
      } else {
        form[key] = std::move(value);
      }
    }
  }
  AgentState out;
  try {
    out.messages = core::messages_from_json_value(form["messages"]);
    out.iterations = iterations_from_json(form["iterations"]);
  } catch (const qv::Error& e) {
    throw to_serialization(e);
  }
  return out;
}

StateReducer<AgentState> agent_state_reducer() {
  static const StateReducer<AgentState> reducer =
      std::make_shared<const ReducerFn<AgentState>>([](AgentState s, Json u) {
        return merge_agent_state(std::move(s), std::move(u));
      });
  return reducer;
}

std::string encode_agent_state(const AgentState& state) {
  try {
    core::Bytes bytes = core::agent_state_to_msgpack(state);
    return std::string(bytes.begin(), bytes.end());
  } catch (const qv::Error& e) {
    throw GraphError::msgpack_encode(e.detail().empty() ? e.display() : e.detail());
  }
}

template std::vector<std::string> edge_successors<AgentState>(const AgentGraph&, const std::string&,
                                                              const AgentState&);
template asio::awaitable<AgentState> run_from_start<AgentState>(RunContext<AgentState>&, AgentState);
template asio::awaitable<AgentState> run_supersteps<AgentState>(RunContext<AgentState>&, std::vector<TaskDispatch>,
                                                                AgentState);
template asio::awaitable<AgentState> run_graph_from_start<AgentState>(AgentCompiledGraph, AgentState,
                                                                     std::optional<std::string>);
template asio::awaitable<void> run_graph_streamed<AgentState>(AgentCompiledGraph, AgentState,
                                                              std::optional<std::string>, GraphEventSender,
                                                              rt::CancelToken);
template GraphEventStream start_graph_stream<AgentState>(AgentCompiledGraph, AgentState, std::optional<std::string>,
                                                         std::size_t);

}  // namespace qv::graph
