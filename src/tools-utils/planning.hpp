// The "planning" tool: a todo list the model keeps for a long task, read
// back whole after every change.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool.hpp"
#include "sync/fork_lock.hpp"

namespace qv::tools {

namespace asio = boost::asio;

enum class TodoStatus : std::uint8_t { Pending, InProgress, Done, Cancelled };

std::string_view todo_status_name(TodoStatus s) noexcept;
// Also the spellings models use: "in-progress", "doing", "complete(d)", "canceled".
std::optional<TodoStatus> parse_todo_status(std::string_view word) noexcept;

struct TodoItem {
  std::uint32_t id = 0;
  std::string content;
  TodoStatus status = TodoStatus::Pending;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  bool operator==(const TodoItem&) const = default;
};

class PlanningTool final : public core::Tool {
 public:
  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

  std::vector<TodoItem> snapshot() const;
  // Removes every item; ids keep counting. Returns how many went.
  std::size_t clear() const;

  core::Json apply(const core::Json& arguments) const;

 private:
  core::Json plan() const;  // with mu_ held

  mutable sync::Mutex mu_;
  mutable std::vector<TodoItem> items_;
  mutable std::uint32_t next_id_ = 0;  // the last id handed out
};

}  // namespace qv::tools
