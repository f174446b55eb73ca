#include "graph/json_state.hpp"

#include <algorithm>

#include "graph/scheduler_impl.hpp"
#include "json/msgpack.hpp"

namespace qv::graph {

void JsonItemList::push_back(JsonItemPtr item) {
  std::vector<JsonItemPtr> one;
  one.push_back(std::move(item));
  append(std::move(one));
}

void JsonItemList::append(std::vector<JsonItemPtr> items) {
  if (items.empty()) return;
  auto body = std::make_shared<Body>();
  auto& chunks = body->chunks;
  if (body_) {
    chunks.reserve(body_->chunks.size() + items.size() / kChunk + 1);
    chunks = body_->chunks;
    body->host.store(body_->host.load());
  }
  std::shared_ptr<Chunk> chunk;
  if (!chunks.empty() && chunks.back()->size() < kChunk) {
    // The last chunk may be shared: it is copied, never changed.
    chunk = std::make_shared<Chunk>();
    chunk->reserve(kChunk);
    *chunk = *chunks.back();
    chunks.pop_back();
  }
  for (auto& item : items) {
    if (!chunk) {
      chunk = std::make_shared<Chunk>();
      chunk->reserve(kChunk);
    }
    chunk->push_back(std::move(item));
    if (chunk->size() == kChunk) chunks.push_back(std::move(chunk));
  }
  if (chunk) chunks.push_back(std::move(chunk));
  size_ += items.size();
  body_ = std::move(body);
}

const std::vector<std::shared_ptr<const JsonItemList::Chunk>>& JsonItemList::chunks() const {
  static const std::vector<std::shared_ptr<const Chunk>> none;
  return body_ ? body_->chunks : none;
}

std::shared_ptr<void> JsonItemList::host() const { return body_ ? body_->host.load() : nullptr; }

void JsonItemList::set_host(std::shared_ptr<void> memo) const {
  if (body_) body_->host.store(std::move(memo));
}

namespace {

JsonItemPtr make_item(Json value) { return std::make_shared<const JsonItem>(std::move(value)); }

JsonState::Field make_field(Json value) {
  if (!value.is_array()) return make_item(std::move(value));
  std::vector<JsonItemPtr> items;
  items.reserve(value.size());
  for (auto& v : value) items.push_back(make_item(std::move(v)));
  JsonItemList list;
  list.append(std::move(items));
  return list;
}

std::shared_ptr<const JsonState::Fields> empty_fields() {
  static const auto empty = std::make_shared<const JsonState::Fields>();
  return empty;
}

}  // namespace

JsonState::JsonState() : fields_(empty_fields()) {}

JsonState::JsonState(Json value) {
  if (!value.is_object()) {
    fields_ = empty_fields();
    whole_ = make_item(std::move(value));
    return;
  }
  auto fields = std::make_shared<Fields>();
  for (auto& [key, v] : value.items()) fields->emplace(key, make_field(std::move(v)));
  fields_ = std::move(fields);
}

void JsonState::merge(Json update) {
  if (!is_object() || !update.is_object() || update.empty()) return;
  auto fields = std::make_shared<Fields>(*fields_);
  for (auto& [key, value] : update.items()) {
    auto held = fields->find(key);
    if (held != fields->end() && value.is_array()) {
      if (auto* list = std::get_if<JsonItemList>(&held->second)) {
        std::vector<JsonItemPtr> items;
        items.reserve(value.size());
        for (auto& v : value) items.push_back(make_item(std::move(v)));
        list->append(std::move(items));
        continue;
      }
    }
    (*fields)[key] = make_field(std::move(value));
  }
  fields_ = std::move(fields);
}

Json JsonState::to_json() const {
  if (whole_) return whole_->value;
  Json out = Json::object();
  for (const auto& [key, field] : *fields_) {
    if (const auto* item = std::get_if<JsonItemPtr>(&field)) {
      out[key] = (*item)->value;
      continue;
    }
    Json arr = Json::array();
    const auto& list = std::get<JsonItemList>(field);
    arr.get_ref<Json::array_t&>().reserve(list.size());
    list.for_each([&](const JsonItemPtr& i) { arr.push_back(i->value); });
    out[key] = std::move(arr);
  }
  return out;
}

std::string JsonState::encode() const {
  if (whole_) return encode_json_state(whole_->value);
  try {
    json::msgpack::Bytes bytes;
    json::msgpack::Encoder e(bytes);
    e.map_header(fields_->size());
    for (const auto& [key, field] : *fields_) {
      e.str(key);
      if (const auto* item = std::get_if<JsonItemPtr>(&field)) {
        e.value((*item)->value);
        continue;
      }
      const auto& list = std::get<JsonItemList>(field);
      e.array_header(list.size());
      list.for_each([&](const JsonItemPtr& i) { e.value(i->value); });
    }
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    throw GraphError::msgpack_encode(e.what());
  }
}

JsonState merge_json_state(JsonState state, Json update) {
  state.merge(std::move(update));
  return state;
}

StateReducer<JsonState> json_state_reducer() {
  static const StateReducer<JsonState> reducer = std::make_shared<const ReducerFn<JsonState>>(
      [](JsonState s, Json u) { return merge_json_state(std::move(s), std::move(u)); });
  return reducer;
}

namespace {

class JsonStateImage final : public StateImage {
 public:
  explicit JsonStateImage(JsonState s) : state_(std::move(s)) {}
  std::string encode() const override { return state_.encode(); }
  const JsonState& state() const { return state_; }

 private:
  JsonState state_;
};

}  // namespace

const JsonState* json_state_of(const StateImage& image) {
  const auto* json = dynamic_cast<const JsonStateImage*>(&image);
  return json ? &json->state() : nullptr;
}

std::shared_ptr<const StateImage> StateTraits<JsonState>::image(const JsonState& state) {
  return std::make_shared<const JsonStateImage>(state);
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

GraphNode<JsonState> subgraph_node(JsonCompiledGraph sub) {
  return std::make_shared<const NodeFn<JsonState>>([sub = std::move(sub)](JsonState state)
                                                        -> asio::awaitable<NodeOutput> {
    // The frame owns its own handles to the subgraph.
    JsonCompiledGraph graph = sub;
    std::optional<JsonState> final_state;
    try {
      final_state = co_await run_graph_from_start<JsonState>(std::move(graph), std::move(state), std::nullopt);
    } catch (const GraphError& e) {
      throw GraphError::other("subgraph: " + e.display());
    }
    co_return node_output_set_update(final_state->to_json());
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

template std::vector<std::string> edge_successors<JsonState>(const JsonGraph&, const std::string&, const JsonState&);
template asio::awaitable<JsonState> run_from_start<JsonState>(RunContext<JsonState>&, JsonState);
template asio::awaitable<JsonState> run_supersteps<JsonState>(RunContext<JsonState>&, std::vector<TaskDispatch>, JsonState);
template asio::awaitable<JsonState> run_graph_from_start<JsonState>(JsonCompiledGraph, JsonState, std::optional<std::string>);
template asio::awaitable<void> run_graph_streamed<JsonState>(JsonCompiledGraph, JsonState, std::optional<std::string>,
                                                        GraphEventSender, rt::CancelToken);
template asio::awaitable<JsonState> resume_graph<JsonState>(JsonCompiledGraph, std::string, Json);
template GraphEventStream start_graph_stream<JsonState>(JsonCompiledGraph, JsonState, std::optional<std::string>,
                                                   std::size_t);

}  // namespace qv::graph
