// Paths a model asks for, resolved inside a sandbox root: ".." may not climb
// out, and neither may a symbolic link anywhere along the path (followed as
// the OS would follow it, dangling ones included).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "fs/fd.hpp"

namespace qv::fs {

// `root` must be canonical. An absolute `requested` names a place under the
// root. Returns the path with ".", ".." and every existing link resolved;
// throws Error::other("path escapes sandbox: {} not under {}").
std::filesystem::path sandbox_resolve_path(const std::filesystem::path& root, std::string_view requested);

// The checked path is only text: between the check and the use, a name on
// it may be swapped for a link. So every use opens the place again from a
// descriptor of the root, in one lookup the kernel keeps beneath the root
// (a link is followed only while it stays inside). `resolved` is what
// sandbox_resolve_path returned for `root`. A lookup that would leave the
// root throws the escape error above; any other failure throws
// std::system_error with the OS's error. O_CLOEXEC is always added.
Fd open_beneath(const std::filesystem::path& root, const std::filesystem::path& resolved, int flags,
                mode_t mode = 0);

// Whether something is at `resolved` (links followed beneath the root
// unless `follow` is false); never throws for a missing entry.
bool exists_beneath(const std::filesystem::path& root, const std::filesystem::path& resolved, bool follow);

// Makes `resolved` and every missing directory above it, each one inside
// the descriptor of its parent. Existing directories are fine. Throws as
// open_beneath does.
void make_dirs_beneath(const std::filesystem::path& root, const std::filesystem::path& resolved);

enum class WriteMode {
  Replace,    // create or truncate
  CreateNew,  // fail with EEXIST when anything is there
};

// Writes `bytes` to `resolved`, opened beneath `root`. A symbolic link in
// the last place is never followed (ELOOP). Throws as open_beneath does.
void write_file(const std::filesystem::path& root, const std::filesystem::path& resolved, std::string_view bytes,
                WriteMode mode);

namespace detail {
// The lookup used where the kernel has no openat2: one component at a time
// from `dir`, each opened without following; a link is read and its target
// walked the same way, and neither it nor ".." may climb above `dir`
// (EXDEV). `rel` is relative.
int open_walk(int dir, std::string_view rel, int flags, mode_t mode);
}  // namespace detail

}  // namespace qv::fs
