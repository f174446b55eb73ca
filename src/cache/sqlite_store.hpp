// The response store in one SQLite table, in a file shared by processes or
// in a private in-memory database. Statements run on the blocking pool, one
// at a time per store.
#pragma once

#include <optional>
#include <string>

#include "cache/backend.hpp"

namespace qv::cache {

// A path holding NUL, an unopenable file or a failed table statement throw
// Error::other with the engine's text. nullopt opens a private in-memory
// database without the file pragmas.
CachePtr open_sqlite_llm_cache(const std::optional<std::string>& path);

// The same for vectors in the table embedding_cache.
EmbeddingCachePtr open_sqlite_embedding_cache(const std::optional<std::string>& path);

}  // namespace qv::cache
