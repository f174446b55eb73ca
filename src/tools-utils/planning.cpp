#include "tools-utils/planning.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "rt/time.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"

namespace qv::tools {

using core::Json;

namespace {


// Present only as a non-negative JSON integer.
std::optional<std::uint64_t> id_member(const Json& obj) {
  auto it = obj.find("id");
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::string_view todo_status_name(TodoStatus s) noexcept {
  switch (s) {
    case TodoStatus::Pending: return "pending";
    case TodoStatus::InProgress: return "in_progress";
    case TodoStatus::Done: return "done";
    case TodoStatus::Cancelled: return "cancelled";
  }
  return "pending";
}

std::optional<TodoStatus> parse_todo_status(std::string_view w) noexcept {
  if (w == "pending") return TodoStatus::Pending;
  if (w == "in_progress" || w == "in-progress" || w == "doing") return TodoStatus::InProgress;
  if (w == "done" || w == "complete" || w == "completed") return TodoStatus::Done;
  if (w == "cancelled" || w == "canceled") return TodoStatus::Cancelled;
  return std::nullopt;
}

core::ToolSchema PlanningTool::schema() const {
  core::ToolSchema s;
  s.name = "planning";
  s.description =
      "Maintain a todo list for the current task. Use action='list' to read the current plan, 'add' to append "
      "items (provide `items` as a list of strings, or a single `content` string), 'set_status' to mark progress "
      "(`id` + `status` in {pending, in_progress, done, cancelled}), 'update' to rewrite an item's text (`id` + "
      "`content`), and 'clear' to reset. Returns the updated list.";
  s.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"list", "add", "set_status", "update", "clear"}}}},
        {"items",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "For action=add: list of todo strings to append."}}},
        {"content", {{"type", "string"}, {"description", "For action=add (single) or update: todo text."}}},
        {"id", {{"type", "integer"}, {"description", "For set_status / update: target todo id."}}},
        {"status",
         {{"type", "string"},
          {"enum", {"pending", "in_progress", "done", "cancelled"}},
          {"description", "For set_status: new status."}}}}},
      {"required", Json::array({"action"})}};
  return s;
}

asio::awaitable<Json> PlanningTool::call(Json arguments) const { co_return apply(arguments); }

Json PlanningTool::apply(const Json& args) const {
  const std::string* action = string_member(args, "action");
  if (!action) throw qv::Error::invalid_input("planning: missing `action`");
  std::lock_guard lock(mu_);
  const std::string& a = *action;

  auto find = [&](std::uint64_t id) -> TodoItem& {
    for (auto& item : items_)
      if (item.id == id) return item;
    throw qv::Error::invalid_input(fmt::format("planning: no todo with id {}", id));
  };

  if (a == "list") {
  } else if (a == "add") {
    std::vector<std::string> texts;
    if (auto it = args.find("items"); it != args.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string() && !blank(v.get_ref<const std::string&>())) texts.push_back(v.get<std::string>());
    if (const std::string* c = string_member(args, "content"); c && !blank(*c)) texts.push_back(*c);
    if (texts.empty()) throw qv::Error::invalid_input("planning(add): provide `items` (list) or `content` (string)");
    const std::uint64_t now = rt::now_unix_ms();
    for (auto& t : texts) items_.push_back({++next_id_, std::move(t), TodoStatus::Pending, now, now});
  } else if (a == "update") {
    const auto id = id_member(args);
    if (!id) throw qv::Error::invalid_input("planning(update): missing `id`");
    const std::string* content = string_member(args, "content");
    if (!content) throw qv::Error::invalid_input("planning(update): missing `content`");
    if (blank(*content)) throw qv::Error::invalid_input("planning(update): content is empty");
    TodoItem& item = find(*id);
    item.content = *content;
    item.updated_at_ms = rt::now_unix_ms();
  } else if (a == "set_status") {
    const auto id = id_member(args);
    if (!id) throw qv::Error::invalid_input("planning(set_status): missing `id`");
    const std::string* word = string_member(args, "status");
    if (!word) throw qv::Error::invalid_input("planning(set_status): missing `status`");
    const auto status = parse_todo_status(*word);
    if (!status) throw qv::Error::invalid_input(fmt::format("planning: unknown status {}", *word));
    TodoItem& item = find(*id);
    item.status = *status;
    item.updated_at_ms = rt::now_unix_ms();
  } else if (a == "clear") {
    items_.clear();
  } else {
    throw qv::Error::invalid_input(fmt::format("planning: unknown action `{}`", a));
  }
  return plan();
}

Json PlanningTool::plan() const {
  Json items = Json::array();
  std::uint64_t pending = 0, in_progress = 0, done = 0;
  for (const auto& item : items_) {
    items.push_back(Json{{"id", item.id},
                         {"content", item.content},
                         {"status", todo_status_name(item.status)},
                         {"created_at_ms", item.created_at_ms},
                         {"updated_at_ms", item.updated_at_ms}});
    pending += item.status == TodoStatus::Pending;
    in_progress += item.status == TodoStatus::InProgress;
    done += item.status == TodoStatus::Done;
  }
  return Json{{"items", std::move(items)},
              {"summary", {{"total", items_.size()}, {"pending", pending}, {"in_progress", in_progress}, {"done", done}}}};
}

std::vector<TodoItem> PlanningTool::snapshot() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::size_t PlanningTool::clear() const {
  std::lock_guard lock(mu_);
  const std::size_t n = items_.size();
  items_.clear();
  return n;
}

}  // namespace qv::tools
