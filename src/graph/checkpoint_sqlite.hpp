// Checkpoints in one SQLite file (write-ahead log): any number of
// processes may share it; each write is one transaction that waits for the
// others instead of failing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "graph/checkpoint_durable.hpp"

namespace qv::graph {

// Opens `path`, creating the file and its tables when missing. Blocks.
// Throws GraphError::checkpoint for a file that is no SQLite database, tables
// of another shape or a newer schema version; nothing is written then.
std::shared_ptr<DurableCheckpointer> open_sqlite_checkpointer(const std::string& path,
                                                              std::optional<std::uint64_t> keep_last);

}  // namespace qv::graph
