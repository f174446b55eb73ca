// The "vfs" tool: a private in-memory store of text files for an agent's
// scratch state, addressed by slash-separated paths, never written to disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/tool.hpp"
#include "sync/fork_lock.hpp"

namespace qv::tools {

namespace asio = boost::asio;

// "\\docs\\a.txt " -> "/docs/a.txt"; throws InvalidInput for an empty path
// or one holding "..".
std::string normalize_vfs_path(std::string_view path);

class VirtualFilesystemTool final : public core::Tool {
 public:
  // 0: no cap on the summed content bytes.
  explicit VirtualFilesystemTool(std::uint64_t max_total_bytes = 0) : max_total_bytes_(max_total_bytes) {}

  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

  std::uint64_t total_bytes() const;
  std::map<std::string, std::string> snapshot() const;

  // The call itself, without a coroutine frame: it never waits.
  core::Json apply(const core::Json& arguments) const;

 private:
  mutable sync::Mutex mu_;
  mutable std::map<std::string, std::string> files_;
  std::uint64_t max_total_bytes_;
};

}  // namespace qv::tools
