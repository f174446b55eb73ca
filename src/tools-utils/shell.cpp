#include "tools-utils/shell.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.hpp"
#include "rt/time.hpp"
#include "tools-utils/helpers.hpp"

namespace qv::tools {

using core::Json;

const std::vector<std::string>& ShellTool::passed_env_names() {
  static const std::vector<std::string> names{"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"};
  return names;
}

ShellTool::ShellTool(std::string working_dir, const std::vector<std::string>& allowed_commands)
    : working_dir_(std::move(working_dir)), allowed_(allowed_commands.begin(), allowed_commands.end()) {
  struct stat st;
  if (::stat(working_dir_.c_str(), &st) != 0)
    throw qv::Error::other(
        fmt::format("ShellTool: cannot stat working_dir {}: {}", working_dir_, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode))
    throw qv::Error::other(fmt::format("ShellTool: working_dir {} is not a directory", working_dir_));
}

core::ToolSchema ShellTool::schema() const {
  std::string listed;
  for (const auto& name : allowed_) {
    if (!listed.empty()) listed += ", ";
    listed += name;
  }
  if (listed.empty()) listed = "(none)";
  core::ToolSchema s;
  s.name = "shell";
  s.description = fmt::format(
      "Execute a command from a fixed allowlist. Args are passed verbatim \u2014 no shell expansion, no globbing, "
      "no piping. Allowed commands: {}.",
      listed);
  s.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"description", "Program name (must match the allowlist)."}}},
        {"args",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Argument vector. Empty array = no args."}}}}},
      {"required", Json::array({"command"})}};
  return s;
}

asio::awaitable<Json> ShellTool::call(Json arguments) const {
  const Json* command = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("command");
    if (it != arguments.end() && it->is_string()) command = &*it;
  }
  if (!command) throw qv::Error::invalid_input("shell: missing `command`");
  const std::string& program = command->get_ref<const std::string&>();
  if (!allowed_.contains(program))
    throw qv::Error::invalid_input(
        fmt::format("shell: '{}' is not in the allowlist ({} entries)", program, allowed_.size()));

  std::vector<std::string> args;
  if (auto it = arguments.find("args"); it != arguments.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) args.push_back(a.get<std::string>());

  // No time at all is too little however soon the child would be done: a
  // result ready at once would otherwise beat a deadline already passed.
  auto timed_out = [&] {
    return qv::Error::other(fmt::format("shell: '{}' timed out after {}", program, format_duration(timeout)));
  };
  if (timeout <= decltype(timeout)::zero()) throw timed_out();
  proc::Command cmd{program, args, working_dir_, proc::filter_env(passed_env_names(), proc::current_env())};
  const auto start = rt::now();
  proc::Finished done;
  try {
    // The child may be waited for on this thread until the deadline, no later.
    auto child = proc::run(std::move(cmd), max_output_bytes, max_output_bytes, timeout);
    done = co_await rt::with_deadline(timeout, std::move(child));
  } catch (const qv::Error& e) {
    if (e.kind() != qv::ErrorKind::Timeout) throw;
    throw timed_out();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - start);

  Json out = Json::object();
  out["command"] = program;
  out["args"] = json_string_array(args);
  out["exit_code"] = done.exit_code;
  out["stdout"] = truncate_shell_output(done.out, max_output_bytes);
  out["stderr"] = truncate_shell_output(done.err, max_output_bytes);
  out["elapsed_ms"] = static_cast<std::uint64_t>(elapsed.count());
  co_return out;
}

}  // namespace qv::tools
