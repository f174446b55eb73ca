#include "core/batch.hpp"

#include <algorithm>
#include <memory>

#include "core/error.hpp"
#include "rt/fan_out.hpp"

namespace qv::core {
namespace {

asio::awaitable<ChatResponse> invoke_one(ChatModelPtr model, std::vector<Message> conversation, ChatOptions options) {
  auto call = model->invoke(std::move(conversation), options);
  co_return co_await std::move(call);
}

asio::awaitable<nlohmann::json> dispatch_one(std::shared_ptr<const ToolMap> tools, DispatchCall call) {
  auto it = tools->find(call.name);
  if (it == tools->end()) throw Error::other("unknown tool `" + call.name + "`");
  auto run = it->second->call(std::move(call.args));
  co_return co_await std::move(run);
}

// The outcome of one item: its value, its error, or its task's abnormal end.
template <class T, class Outcome>
std::vector<Outcome> outcomes(std::vector<rt::Joined<T>> joined, const char* join_prefix) {
  std::vector<Outcome> out;
  out.reserve(joined.size());
  for (auto& j : joined) {
    if (j.ok()) {
      out.emplace_back(std::in_place_index<0>, std::move(j.value()));
    } else if (const Error* e = j.error()) {
      out.emplace_back(std::in_place_index<1>, *e);
    } else {
      out.emplace_back(std::in_place_index<1>, Error::other(join_prefix + j.failure()->describe()));
    }
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<BatchOutcome>> batch_chat_core(ChatModelPtr model,
                                                           std::vector<std::vector<Message>> conversations,
                                                           ChatOptions options, std::uint64_t max_concurrency) {
  if (conversations.empty()) co_return std::vector<BatchOutcome>{};
  std::vector<asio::awaitable<ChatResponse>> items;
  items.reserve(conversations.size());
  for (auto& c : conversations) items.push_back(invoke_one(model, std::move(c), options));
  // The limit is the caller's input: clamped to the item count, never an
  // internal fault however large.
  auto run = rt::fan_out<ChatResponse>(std::move(items), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                             max_concurrency, conversations.size())));
  auto joined = co_await std::move(run);
  co_return outcomes<ChatResponse, BatchOutcome>(std::move(joined), "batch task join: ");
}

asio::awaitable<std::vector<DispatchOutcome>> tool_dispatch_concurrent_core(std::vector<DispatchCall> calls,
                                                                            ToolMap tools,
                                                                            std::uint64_t max_concurrency) {
  if (calls.empty()) co_return std::vector<DispatchOutcome>{};
  auto shared = std::make_shared<const ToolMap>(std::move(tools));
  std::vector<asio::awaitable<nlohmann::json>> items;
  items.reserve(calls.size());
  for (auto& c : calls) items.push_back(dispatch_one(shared, std::move(c)));
  auto run = rt::fan_out<nlohmann::json>(
      std::move(items), static_cast<std::size_t>(std::min<std::uint64_t>(max_concurrency, calls.size())));
  auto joined = co_await std::move(run);
  co_return outcomes<nlohmann::json, DispatchOutcome>(std::move(joined), "tool task join: ");
}

}  // namespace qv::core
