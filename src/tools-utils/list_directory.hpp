// The blocking half of the list_directory tool: the immediate entries of
// one directory, sorted, each with its own kind (links are not followed).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fs/sandbox.hpp"

namespace qv::tools {

struct ListedEntry {
  std::string name;  // UTF-8, invalid sequences as U+FFFD
  std::string kind;  // "symlink", "dir" or "file"
  bool operator==(const ListedEntry&) const = default;
};

// Sorted by name bytes, then kind. Throws std::system_error with the OS's
// error; nothing is listed then.
std::vector<ListedEntry> list_directory_entries(const std::filesystem::path& dir);
// The same for a directory already open (read-only); the descriptor is
// taken over.
std::vector<ListedEntry> list_directory_entries(qv::fs::Fd dir);

}  // namespace qv::tools
