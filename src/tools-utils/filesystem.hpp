// The file tools over one sandbox root: read_file, write_file and
// list_directory. Requested paths go through fs::sandbox_resolve_path and
// are then opened beneath the root's descriptor, so neither "..", a link,
// nor a link swapped in after the check leads out of the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"

namespace qv::tools {

namespace asio = boost::asio;

// The canonical absolute path of an existing directory, fixed when a tool
// is built.
class FsRoot {
 public:
  // Blocking. Throws Error::other("FsRoot: cannot canonicalize {}: {}") or
  // ("FsRoot: {} is not a directory").
  static FsRoot make(std::string_view path);
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit FsRoot(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

class ReadFileTool final : public core::Tool {
 public:
  ReadFileTool(FsRoot root, std::uint64_t max_bytes) : root_(std::move(root)), max_bytes_(max_bytes) {}
  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  FsRoot root_;
  std::uint64_t max_bytes_;
};

class WriteFileTool final : public core::Tool {
 public:
  WriteFileTool(FsRoot root, bool default_overwrite) : root_(std::move(root)), default_overwrite_(default_overwrite) {}
  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  FsRoot root_;
  bool default_overwrite_;
};

class ListDirectoryTool final : public core::Tool {
 public:
  explicit ListDirectoryTool(FsRoot root) : root_(std::move(root)) {}
  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

 private:
  FsRoot root_;
};

// Why read_regular_file refused or failed.
struct FileReadError {
  enum class Stage { Open, NotRegular, IsDirectory, TooLarge, Read } stage;
  int os_error = 0;         // Open, Read
  std::uint64_t size = 0;   // TooLarge: the size found
};

// Blocking: the bytes of a regular file of at most `max_bytes`, opened
// beneath `root` (see fs::open_beneath; `resolved` comes from
// fs::sandbox_resolve_path). The file is opened first (non-blocking, so a
// FIFO never hangs the call) and judged by what was opened: anything but a
// regular file is refused, the size is checked before reading, and no more
// than `max_bytes` + 1 bytes are read, so a file that grows meanwhile is
// still refused. Returns {size, bytes}; throws FileReadError, or the escape
// error when the lookup would leave the root.
struct ReadResult {
  std::uint64_t size;
  std::string bytes;
};
ReadResult read_regular_file(const std::filesystem::path& root, const std::filesystem::path& resolved,
                             std::uint64_t max_bytes);

}  // namespace qv::tools
