#include "graph/agent_state.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/model_json.hpp"
#include "core/model_msgpack.hpp"
#include "graph/scheduler_impl.hpp"
#include "json/msgpack.hpp"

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

namespace {

[[noreturn]] void bad_state(const char* what) { throw GraphError::msgpack_decode(std::string("agent state: ") + what); }

const Json& at(const Json& a, std::size_t i) {
  if (!a.is_array() || i >= a.size()) bad_state("missing field");
  return a[i];
}

std::string text_of(const Json& v) {
  if (!v.is_string()) bad_state("expected a string");
  return v.get<std::string>();
}

core::ContentPart part_from(const Json& p) {
  const std::string tag = text_of(at(p, 0));
  if (tag == "text") return core::ContentPart::text(text_of(at(p, 1)));
  if (tag != "image") bad_state("unknown content part");
  const Json& src = at(p, 1);
  const std::string kind = text_of(at(src, 0));
  if (kind == "url") return core::ContentPart::image(core::ImageSource::url(text_of(at(src, 1))));
  if (kind != "base64") bad_state("unknown image source");
  return core::ContentPart::image(core::ImageSource::base64(text_of(at(src, 1)), text_of(at(src, 2))));
}

core::Message message_from(const Json& m) {
  core::Message out;
  const auto role = core::role_from_name(text_of(at(m, 0)));
  if (!role) bad_state("unknown role");
  out.role = *role;
  const Json& content = at(m, 1);
  if (!content.is_array()) bad_state("content is no array");
  for (const auto& p : content) out.content.push_back(part_from(p));
  std::size_t i = 2;
  if (i < m.size() && m[i].is_array()) {
    for (const auto& c : m[i]) {
      out.tool_calls.push_back(core::ToolCall{text_of(at(c, 0)), text_of(at(c, 1)), at(c, 2)});
    }
    ++i;
  }
  std::vector<std::string> strings;
  for (; i < m.size() && (m[i].is_string() || m[i].is_null()); ++i) strings.push_back(m[i].is_null() ? "" : m[i].get<std::string>());
  if (strings.size() == 2) {
    out.tool_call_id = strings[0];
    out.name = strings[1];
  } else if (strings.size() == 1) {
    (out.role == core::Role::Tool ? out.tool_call_id : out.name) = strings[0];
  } else if (!strings.empty()) {
    bad_state("too many fields");
  }
  if (i < m.size()) {
    if (!m[i].is_boolean()) bad_state("bad cache flag");
    out.cache = m[i].get<bool>();
    ++i;
  }
  if (i != m.size()) bad_state("too many fields");
  return out;
}

}  // namespace

AgentState decode_agent_state(std::string_view bytes) {
  Json v;
  try {
    v = json::msgpack::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                            bytes.size()));
  } catch (const json::msgpack::DecodeError& e) {
    throw GraphError::msgpack_decode(e.what());
  }
  if (!v.is_array() || v.size() != 2 || !v[0].is_array() || !v[1].is_number_unsigned()) bad_state("not an agent state");
  AgentState s;
  s.messages.reserve(v[0].size());
  for (const auto& m : v[0]) s.messages.push_back(message_from(m));
  const std::uint64_t n = v[1].get<std::uint64_t>();
  if (n > 0xffffffffu) bad_state("iterations out of range");
  s.iterations = static_cast<std::uint32_t>(n);
  return s;
}

template asio::awaitable<AgentState> resume_graph<AgentState>(AgentCompiledGraph, std::string, Json);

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
