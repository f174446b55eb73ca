#include "agents/supervisor.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/error.hpp"
#include "core/message_text.hpp"
#include "json/reader.hpp"

namespace qv::agents {

namespace {

// Decodes a record of N string fields from an object (other members skipped)
// or from an array of the N strings in field order.
template <std::size_t N>
std::array<std::string, N> string_record(const Json& args, std::string_view record,
                                         const std::array<std::string_view, N>& names) {
  std::array<std::string, N> out;
  json::ValueReader r(args);
  const std::string expected = fmt::format("struct {}", record);
  const std::string positional = fmt::format("struct {} with {} element{}", record, N, N == 1 ? "" : "s");
  r.record(
      expected,
      [&](json::MapAccess& m) {
        json::FieldSet fields = [&]<std::size_t... I>(std::index_sequence<I...>) {
          return json::FieldSet{names[I]...};
        }(std::make_index_sequence<N>{});
        while (auto key = m.next_key()) {
          const std::size_t i = fields.claim(*key);
          if (i == json::FieldSet::npos) {
            r.skip();
          } else {
            out[i] = r.string();
          }
        }
        for (std::size_t i = 0; i < N; ++i) fields.require(i);
      },
      [&](json::SeqAccess& s) {
        for (std::size_t i = 0; i < N; ++i) {
          if (!s.next()) throw json::invalid_length(i, positional);
          out[i] = r.string();
        }
      });
  return out;
}

// A built-in tool: a fixed schema and a handler over the decoded arguments.
template <std::size_t N, class Handler>
class RecordTool final : public core::Tool {
 public:
  RecordTool(core::ToolSchema schema, std::string_view record, std::array<std::string_view, N> names,
             Handler handler)
      : schema_(std::move(schema)), record_(record), names_(names), handler_(std::move(handler)) {}

  core::ToolSchema schema() const override { return schema_; }

  asio::awaitable<Json> call(Json arguments) const override {
    std::array<std::string, N> fields;
    try {
      fields = string_record<N>(arguments, record_, names_);
    } catch (const json::JsonError& e) {
      throw qv::Error::invalid_input(fmt::format("tool `{}` args: {}", schema_.name, e.display()));
    }
    co_return co_await handler_(std::move(fields));
  }

 private:
  core::ToolSchema schema_;
  std::string_view record_;
  std::array<std::string_view, N> names_;
  Handler handler_;
};

template <std::size_t N, class Handler>
core::ToolPtr record_tool(core::ToolSchema schema, std::string_view record, std::array<std::string_view, N> names,
                          Handler handler) {
  return std::make_shared<RecordTool<N, Handler>>(std::move(schema), record, names, std::move(handler));
}

asio::awaitable<Json> hand_off(std::shared_ptr<const WorkerMap> workers, std::string worker, std::string message) {
  auto it = workers->find(worker);
  if (it == workers->end()) throw qv::Error::invalid_input(fmt::format("unknown worker `{}`", worker));
  ReactAgentPtr agent = it->second;
  std::optional<AgentState> state;
  std::optional<std::string> failure;
  try {
    state = co_await react_agent_invoke(*agent, std::move(message));
  } catch (const graph::GraphError& e) {
    failure = e.display();
  }
  if (failure) throw qv::Error::other(fmt::format("worker `{}`: {}", worker, *failure));
  std::string reply;
  for (auto m = state->messages.rbegin(); m != state->messages.rend(); ++m) {
    if (m->role == core::Role::Assistant) {
      reply = core::message_text(*m);
      break;
    }
  }
  co_return Json{{"worker", std::move(worker)}, {"reply", std::move(reply)}};
}

asio::awaitable<Json> finish_answer(std::string answer) { co_return Json{{"answer", std::move(answer)}}; }

Json string_properties(std::initializer_list<const char*> names) {
  Json props = Json::object();
  for (const char* n : names) props[n] = Json{{"type", "string"}};
  return props;
}

}  // namespace

std::vector<std::string> supervisor_worker_names(const WorkerMap& workers) {
  std::vector<std::string> names;
  names.reserve(workers.size());
  for (const auto& [name, agent] : workers) names.push_back(name);
  return names;
}

SupervisorAgent supervisor_agent_new(core::ChatModelPtr model, WorkerMap workers, SupervisorConfig config) {
  const std::vector<std::string> names = supervisor_worker_names(workers);
  core::ToolSchema handoff_schema{
      "handoff",
      fmt::format("Delegate to a worker. Known workers: {}. Provide `worker` (name) and `message` (the "
                  "instruction to forward).",
                  fmt::join(names, ", ")),
      Json{{"type", "object"},
           {"properties", string_properties({"worker", "message"})},
           {"required", Json::array({"worker", "message"})}}};
  core::ToolSchema finish_schema{
      "finish",
      "Emit the final answer when the user's question is fully resolved. The agent loop stops after this tool is "
      "called.",
      Json{{"type", "object"}, {"properties", string_properties({"answer"})}, {"required", Json::array({"answer"})}}};

  auto shared = std::make_shared<const WorkerMap>(workers);
  auto handoff = record_tool<2>(std::move(handoff_schema), "HandoffArgs", {"worker", "message"},
                                [shared](std::array<std::string, 2> f) {
                                  return hand_off(shared, std::move(f[0]), std::move(f[1]));
                                });
  auto finish = record_tool<1>(std::move(finish_schema), "FinishArgs", {"answer"},
                               [](std::array<std::string, 1> f) { return finish_answer(std::move(f[0])); });

  ReactAgentConfig inner;
  inner.system_prompt = std::move(config.system_prompt);
  inner.max_parallel_tools = 16;
  inner.max_iterations = config.max_hops;
  // The finish tool's description promises the loop stops: its turn is the last.
  SupervisorAgent out{react_agent_new(std::move(model), {std::move(handoff), std::move(finish)}, std::move(inner),
                                      std::string("finish")),
                      std::move(workers)};
  return out;
}

}  // namespace qv::agents
