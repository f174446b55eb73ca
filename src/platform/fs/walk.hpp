// Depth-first directory walks that survive unreadable entries and link loops.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::fs {

struct WalkEntry {
  std::filesystem::path path;  // root joined with the names below it
  std::size_t depth = 0;       // 0 for the root itself
  bool is_dir = false;
  bool is_file = false;        // a regular file (a followed link counts as its target)
  bool is_symlink = false;     // the entry itself is a link
};

struct WalkOptions {
  bool follow_symlinks = false;
};

// Visits the root and everything beneath it, each directory's entries in the
// order the system lists them. A root that cannot be opened throws IoError;
// deeper failures (unreadable directories, dangling links, loops) go to
// `on_error` with the path and the message, and the walk goes on. The root
// is followed when it is a link.
void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<void(const WalkEntry&)>& on_entry,
          const std::function<void(const std::filesystem::path&, const std::string&)>& on_error);

}  // namespace qv::fs
