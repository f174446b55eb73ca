// The JSON instance of the engine: the state of every graph built from Python.
// A state is one JSON value (in practice an object); updates merge key by key.
// Its values are immutable and shared: a copy of a state, a task's input and
// an in-memory checkpoint share every value the supersteps did not change, so
// a superstep costs what it changed, not what the thread holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/checkpoint.hpp"
#include "graph/graph.hpp"
#include "graph/scheduler.hpp"

namespace qv::graph {

// One immutable JSON value, shared by every state that holds it.
struct JsonItem {
  explicit JsonItem(Json v) : value(std::move(v)) {}
  const Json value;
  // The value as a host language made it (a Python object), made once and
  // shared where the host's values are immutable. Only the host layer sets
  // and reads it, under its own lock; it goes with the item, on any thread.
  mutable std::shared_ptr<void> host;
};
using JsonItemPtr = std::shared_ptr<const JsonItem>;

// A list of shared items. Copies share every chunk; an append copies the
// chunk list and the last chunk, never the items.
class JsonItemList {
 public:
  using Chunk = std::vector<JsonItemPtr>;
  static constexpr std::size_t kChunk = 64;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const JsonItemPtr& operator[](std::size_t i) const { return (*body_->chunks[i / kChunk])[i % kChunk]; }
  void push_back(JsonItemPtr item);
  void append(std::vector<JsonItemPtr> items);
  template <class F>
  void for_each(F&& fn) const {
    if (!body_) return;
    for (const auto& chunk : body_->chunks) {
      for (const auto& item : *chunk) fn(item);
    }
  }
  // The chunks in order: each holds kChunk items but the last.
  const std::vector<std::shared_ptr<const Chunk>>& chunks() const;

  // What the host layer made of the list, shared by the lists that grew
  // from this one by appending (each of them starts with its items): the
  // host checks that it fits the list it converts. Atomic, since the engine
  // copies it while merging.
  std::shared_ptr<void> host() const;
  void set_host(std::shared_ptr<void> memo) const;

 private:
  struct Body {
    std::vector<std::shared_ptr<const Chunk>> chunks;
    mutable std::atomic<std::shared_ptr<void>> host;
  };
  std::shared_ptr<const Body> body_;
  std::size_t size_ = 0;
};

// A graph state: an object's fields (in key order, as JSON objects keep
// them), each a shared value or, for an array, a list of shared items; any
// other value is held whole. Copying shares everything.
class JsonState {
 public:
  using Field = std::variant<JsonItemPtr, JsonItemList>;
  using Fields = std::map<std::string, Field, std::less<>>;

  JsonState();  // the empty object
  JsonState(Json value);  // NOLINT: a JSON value is a state
  JsonState(Json::initializer_list_t init) : JsonState(Json(init)) {}

  bool is_object() const noexcept { return !whole_; }
  // The fields of an object state.
  const Fields& fields() const { return *fields_; }
  // The value of a state that is not an object.
  const JsonItemPtr& whole() const { return whole_; }

  // Top-level merge: when both are objects each key of the update replaces
  // the state's value, except that an array given for an array is appended
  // to it. Anything else leaves the state unchanged. Never fails.
  void merge(Json update);

  // The state as one JSON value (a copy of every value).
  Json to_json() const;
  // Its MessagePack form: the bytes encode_json_state gives for to_json().
  std::string encode() const;

 private:
  std::shared_ptr<const Fields> fields_;
  JsonItemPtr whole_;
};

using JsonGraph = StateGraph<JsonState>;
using JsonCompiledGraph = CompiledGraph<JsonState>;

// The state an image of StateTraits<JsonState>::image holds; null for any
// other image.
const JsonState* json_state_of(const StateImage& image);

// JsonState::merge as a reducer step.
JsonState merge_json_state(JsonState state, Json update);

// The shared stateless reducer that performs merge_json_state.
StateReducer<JsonState> json_state_reducer();

// An empty JSON graph using json_state_reducer().
JsonGraph make_json_graph(std::uint64_t max_parallel = 16, std::uint64_t recursion_limit = 25);

// MessagePack form of a JSON state, as stored in checkpoints. Encode throws
// GraphError::msgpack_encode, decode GraphError::msgpack_decode.
std::string encode_json_state(const Json& state);
Json decode_json_state(std::string_view bytes);

template <>
struct StateTraits<JsonState> {
  static JsonState copy(const JsonState& state) { return state; }
  static std::string encode(const JsonState& state) { return state.encode(); }
  static JsonState decode(std::string_view bytes) { return JsonState(decode_json_state(bytes)); }
  // An in-memory store keeps the state itself, sharing its values.
  static std::shared_ptr<const StateImage> image(const JsonState& state);
};

// A node that runs `sub` from its start (generated thread id, no events) on
// the state it is given and returns the final state as its update. A failed
// subgraph run fails the node with "subgraph: {}".
GraphNode<JsonState> subgraph_node(JsonCompiledGraph sub);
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
