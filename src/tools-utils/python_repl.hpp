// The "python_repl" tool: each call runs one snippet with `python -I -c` in
// a fresh child process (its own process group, killed whole on time-out),
// in a fixed working directory, with only named environment variables passed
// and both output streams capped while reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"

namespace qv::tools {

namespace asio = boost::asio;

class PythonReplTool final : public core::Tool {
 public:
  static const std::vector<std::string>& default_env_names();

  PythonReplTool(std::string working_dir, std::string python, std::chrono::nanoseconds timeout,
                 std::size_t max_output_bytes, std::vector<std::string> extra_env);

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  std::string working_dir_;
  std::string python_;
  std::chrono::nanoseconds timeout_;
  std::size_t max_output_bytes_;
  std::vector<std::string> env_names_;  // distinct
};

}  // namespace qv::tools
