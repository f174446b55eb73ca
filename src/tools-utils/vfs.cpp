#include "tools-utils/vfs.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"

namespace qv::tools {

using core::Json;

std::string normalize_vfs_path(std::string_view path) {
  std::string p(text::trim(path));
  if (p.empty()) throw qv::Error::invalid_input("vfs: empty path");
  for (auto& c : p)
    if (c == '\\') c = '/';
  std::size_t lead = 0;
  while (p.size() - lead >= 2 && p[lead] == '/' && p[lead + 1] == '/') ++lead;
  p.erase(0, lead);
  if (p.find("..") != std::string::npos) throw qv::Error::invalid_input("vfs: `..` not allowed");
  return p;
}

core::ToolSchema VirtualFilesystemTool::schema() const {
  core::ToolSchema s;
  s.name = "vfs";
  s.description =
      "Sandboxed in-memory virtual filesystem. action='read' returns the file contents (`path`), 'write' "
      "overwrites a file (`path`+`content`), 'append' concatenates to an existing or new file, 'list' returns "
      "paths under an optional `prefix`, 'delete' removes a file, 'exists' checks presence. Paths use forward "
      "slashes; `..` is rejected.";
  s.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"read", "write", "append", "list", "delete", "exists"}}}},
        {"path", {{"type", "string"}, {"description", "Forward-slash path (read/write/append/delete/exists)."}}},
        {"content", {{"type", "string"}, {"description", "File content (write/append)."}}},
        {"prefix", {{"type", "string"}, {"description", "Path prefix filter for action=list."}}}}},
      {"required", Json::array({"action"})}};
  return s;
}

asio::awaitable<Json> VirtualFilesystemTool::call(Json arguments) const { co_return apply(arguments); }

Json VirtualFilesystemTool::apply(const Json& args) const {
  const std::string* action = string_member(args, "action");
  if (!action) throw qv::Error::invalid_input("vfs: missing `action`");
  std::lock_guard lock(mu_);
  const std::string& a = *action;

  if (a == "list") {
    const std::string* prefix = string_member(args, "prefix");
    std::vector<std::string> paths;
    for (const auto& [path, _] : files_)
      if (!prefix || path.starts_with(*prefix)) paths.push_back(path);
    Json out = Json::object();
    out["count"] = paths.size();
    out["paths"] = json_string_array(paths);
    return out;
  }
  const char* path_error = nullptr;
  if (a == "read") path_error = "vfs(read): missing `path`";
  else if (a == "write" || a == "append") path_error = "vfs(write): missing `path`";
  else if (a == "delete") path_error = "vfs(delete): missing `path`";
  else if (a == "exists") path_error = "vfs(exists): missing `path`";
  else throw qv::Error::invalid_input(fmt::format("vfs: unknown action `{}`", a));

  const std::string* raw_path = string_member(args, "path");
  if (!raw_path) throw qv::Error::invalid_input(path_error);
  const std::string path = normalize_vfs_path(*raw_path);

  Json out = Json::object();
  out["path"] = json_string_value(path);
  if (a == "read") {
    auto it = files_.find(path);
    if (it == files_.end()) throw qv::Error::invalid_input(fmt::format("vfs: file not found: {}", path));
    out["content"] = it->second;
    out["size"] = it->second.size();
  } else if (a == "write" || a == "append") {
    const std::string* content = string_member(args, "content");
    if (!content) throw qv::Error::invalid_input("vfs(write): missing `content`");
    std::string next;
    if (a == "append")
      if (auto it = files_.find(path); it != files_.end()) next = it->second;
    next += *content;
    if (max_total_bytes_ != 0) {
      std::uint64_t total = next.size();
      for (const auto& [p, c] : files_)
        if (p != path) total += c.size();
      if (total > max_total_bytes_)
        throw qv::Error::invalid_input(
            fmt::format("vfs: total size cap exceeded ({} bytes max)", max_total_bytes_));
    }
    out["action"] = json_string_value(a);
    out["bytes"] = next.size();
    files_[path] = std::move(next);
  } else if (a == "delete") {
    out["deleted"] = files_.erase(path) > 0;
  } else {
    out["exists"] = files_.contains(path);
  }
  return out;
}

std::uint64_t VirtualFilesystemTool::total_bytes() const {
  std::lock_guard lock(mu_);
  std::uint64_t total = 0;
  for (const auto& [_, c] : files_) total += c.size();
  return total;
}

std::map<std::string, std::string> VirtualFilesystemTool::snapshot() const {
  std::lock_guard lock(mu_);
  return files_;
}

}  // namespace qv::tools
