// Many queries through one retriever, bounded, one entry per query in
// query order; a failing query fills only its own entry.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "retrieval/retriever.hpp"

namespace qv::retrieval {

using DocumentsOrError = std::variant<std::vector<core::Document>, qv::Error>;

// max_concurrency 0 counts as 1; any value above the item count is the item
// count. Never fails as a whole; a task that dies fills its own entry with
// Error::other("retrieve task join: {}").
boost::asio::awaitable<std::vector<DocumentsOrError>> retrieve_concurrent(RetrieverPtr retriever,
                                                                          std::vector<std::string> queries,
                                                                          std::uint64_t k,
                                                                          std::uint64_t max_concurrency);

}  // namespace qv::retrieval
