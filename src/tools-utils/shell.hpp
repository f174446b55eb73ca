// The "shell" tool: one allowlisted program per call, started directly with
// an argument vector (nothing is expanded), in a fixed working directory,
// under a time limit, with capped output.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "core/tool.hpp"

namespace qv::tools {

namespace asio = boost::asio;

class ShellTool final : public core::Tool {
 public:
  // The names the child's environment keeps from the host's; everything
  // else (API keys above all) stays out.
  static const std::vector<std::string>& passed_env_names();

  // Throws Error::other("ShellTool: cannot stat working_dir {}: {}") or
  // ("ShellTool: working_dir {} is not a directory").
  ShellTool(std::string working_dir, const std::vector<std::string>& allowed_commands);

  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::size_t max_output_bytes = 65536;

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

  const std::string& working_dir() const noexcept { return working_dir_; }
  std::size_t allowed_count() const noexcept { return allowed_.size(); }

 private:
  std::string working_dir_;
  std::set<std::string> allowed_;  // ordered bytewise, as the description lists them
};

}  // namespace qv::tools
