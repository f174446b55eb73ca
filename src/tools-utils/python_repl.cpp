#include "tools-utils/python_repl.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "error/error.hpp"
#include "json/reader.hpp"
#include "proc/child.hpp"
#include "rt/time.hpp"
#include "tools-utils/helpers.hpp"

namespace qv::tools {

using core::Json;

namespace {

struct ReplArgs {
  std::string code;
  std::optional<std::uint64_t> timeout_s;
};

ReplArgs read_args(const Json& value) {
  json::ValueReader r(value);
  ReplArgs a;
  json::FieldSet f{"code", "timeout_s"};
  auto timeout = [&] {
    if (r.take_null()) a.timeout_s.reset();
    else a.timeout_s = r.unsigned_int(UINT64_MAX, "u64");
  };
  r.record(
      "struct ReplArgs",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: a.code = r.string(); break;
            case 1: timeout(); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct ReplArgs with 2 elements");
        a.code = r.string();
        if (s.next()) timeout();
      });
  return a;
}

}  // namespace

const std::vector<std::string>& PythonReplTool::default_env_names() {
  static const std::vector<std::string> names = {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"};
  return names;
}

PythonReplTool::PythonReplTool(std::string working_dir, std::string python, std::chrono::nanoseconds timeout,
                               std::size_t max_output_bytes, std::vector<std::string> extra_env)
    : working_dir_(std::move(working_dir)), python_(std::move(python)), timeout_(timeout),
      max_output_bytes_(max_output_bytes), env_names_(default_env_names()) {
  // Kept distinct through a set: a scan per name made many names quadratic.
  // The room is made first, so the set's views of the kept names stay valid.
  env_names_.reserve(env_names_.size() + extra_env.size());
  std::unordered_set<std::string_view> seen(env_names_.begin(), env_names_.end());
  seen.reserve(env_names_.capacity());
  for (auto& n : extra_env)
    if (!seen.contains(n)) seen.insert(env_names_.emplace_back(std::move(n)));
}

core::ToolSchema PythonReplTool::schema() const {
  Json params = {
      {"type", "object"},
      {"properties",
       {{"code",
         {{"type", "string"},
          {"description", "Python source. Use `print(...)` to surface results \u2014 return values are not captured."}}},
        {"timeout_s",
         {{"type", "integer"},
          {"minimum", 1},
          {"description", "Per-call timeout override. May not exceed the configured cap."}}}}},
      {"required", {"code"}}};
  return {"python_repl",
          "Execute a Python snippet in a sandboxed subprocess. Code is run with `python3 -c <code>` (no interactive "
          "REPL). Returns stdout, stderr, and exit code. Use for: math beyond Calculator, data wrangling, JSON / CSV "
          "transforms, regex extraction. Output is capped (~64 KiB per stream). Has a hard timeout. Does NOT have "
          "access to the parent process's environment variables (no leaked credentials). Side effects in the "
          "working directory ARE persisted across calls.",
          std::move(params)};
}

asio::awaitable<Json> PythonReplTool::call(Json arguments) const {
  const ReplArgs args = decode_args("python_repl", [&] { return read_args(arguments); });
  if (args.code.empty()) throw qv::Error::invalid_input("python_repl: code must be non-empty");
  std::chrono::nanoseconds timeout = timeout_;
  if (args.timeout_s) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
    if (static_cast<std::uint64_t>(whole.count()) >= *args.timeout_s)
      timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*args.timeout_s));
  }
  proc::Command cmd{python_, {"-I", "-c", args.code}, working_dir_,
                    proc::filter_env(env_names_, proc::current_env())};
  const auto start = rt::now();
  proc::Finished done;
  try {
    // The child may be waited for on this thread until the deadline, no later.
    auto child = proc::run(std::move(cmd), max_output_bytes_, max_output_bytes_, timeout);
    done = co_await rt::with_deadline(timeout, std::move(child));
  } catch (const qv::Error& e) {
    if (e.kind() != qv::ErrorKind::Timeout) throw;
    throw qv::Error::other(fmt::format("python_repl: timed out after {}", format_duration(timeout)));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::now() - start);
  Json out = Json::object();
  out["exit_code"] = done.exit_code;
  out["stdout"] = truncate_output(done.out, max_output_bytes_);
  out["stderr"] = truncate_output(done.err, max_output_bytes_);
  out["elapsed_ms"] = static_cast<std::uint64_t>(elapsed.count());
  co_return out;
}

}  // namespace qv::tools
