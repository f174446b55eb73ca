// Checkpoints in PostgreSQL, over a pool of connections: any number of
// workers on any number of machines may share the tables; the writers of one
// thread take turns on a lock of that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "graph/checkpoint_durable.hpp"

namespace qv::graph {

// Opens a pool for `dsn` and its first connection (failing within the
// connect time-out when no server answers), and creates the tables when
// missing. Blocks. Throws GraphError::checkpoint; its texts never hold the DSN.
std::shared_ptr<DurableCheckpointer> connect_postgres_checkpointer(const std::string& dsn,
                                                                   std::optional<std::uint64_t> keep_last);

}  // namespace qv::graph
