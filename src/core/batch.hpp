// Many conversations through one chat model at once, and many tool calls at
// once: every item its own task, at most max(limit, 1) working, one outcome
// per item in input order. A failing item never fails the others.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.hpp"
#include "core/tool.hpp"

namespace qv::core {

using BatchOutcome = std::variant<ChatResponse, Error>;

// Each conversation is invoked once with `options`; a task that dies of a
// fault leaves Other "batch task join: {}" in its own slot.
asio::awaitable<std::vector<BatchOutcome>> batch_chat_core(ChatModelPtr model,
                                                           std::vector<std::vector<Message>> conversations,
                                                           ChatOptions options, std::uint64_t max_concurrency);

struct DispatchCall {
  std::string name;
  nlohmann::json args;
};

using ToolMap = std::unordered_map<std::string, ToolPtr>;
using DispatchOutcome = std::variant<nlohmann::json, Error>;

// Routes each call to the tool of that name (exact match): Other "unknown
// tool `{}`" for none; a task that dies of a fault leaves Other "tool task
// join: {}" in its own slot.
asio::awaitable<std::vector<DispatchOutcome>> tool_dispatch_concurrent_core(std::vector<DispatchCall> calls,
                                                                            ToolMap tools,
                                                                            std::uint64_t max_concurrency);

}  // namespace qv::core
