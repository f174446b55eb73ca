// Embedding a long list of texts in concurrent chunks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/embeddings.hpp"

namespace qv::core {

// Cuts `texts` into chunks of `chunk_size` (0 = one chunk holding all),
// embeds each chunk with `provider->embed_documents` in its own task on the
// current executor, at most max(max_concurrency, 1) provider calls at once
// (permits granted first come, first served), and returns the vectors in
// input order.
//
// - No texts: returns an empty list at once; the provider is not called.
// - A `max_concurrency` above the number of chunks is clamped to it (so any
//   value, however large, is accepted).
// - The first failure in finishing order is thrown unchanged and every other
//   chunk task is aborted (tasks still waiting for a permit never call the
//   provider). A task that dies of something other than qv::Error fails the
//   operation with Other "embed task join: ...".
// - A total vector count that differs from the text count throws Other
//   "embed_documents_concurrent: expected N embeddings, got M".
//
// `texts` is read (and copied per chunk) when the awaitable first runs; it
// must stay alive until the awaitable completes.
asio::awaitable<std::vector<Vector>> embed_documents_concurrent(EmbeddingsPtr provider,
                                                                 const std::vector<std::string>& texts,
                                                                 std::size_t chunk_size,
                                                                 std::size_t max_concurrency);

}  // namespace qv::core
