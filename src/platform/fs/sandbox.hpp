// Paths a model asks for, resolved inside a sandbox root: ".." may not climb
// out, and neither may a symbolic link anywhere along the path (followed as
// the OS would follow it, dangling ones included).
#pragma once

#include <filesystem>
#include <string_view>

namespace qv::fs {

// `root` must be canonical. An absolute `requested` names a place under the
// root. Returns the path with ".", ".." and every existing link resolved;
// throws Error::other("path escapes sandbox: {} not under {}").
std::filesystem::path sandbox_resolve_path(const std::filesystem::path& root, std::string_view requested);

enum class WriteMode {
  Replace,    // create or truncate
  CreateNew,  // fail with EEXIST when anything is there
};

// Writes `bytes` to `path`. A symbolic link in the last place is never
// followed (ELOOP). Throws std::system_error with the OS's error.
void write_file(const std::filesystem::path& path, std::string_view bytes, WriteMode mode);

}  // namespace qv::fs
