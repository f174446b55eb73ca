// Reworking a retrieved list: maximal marginal relevance, long-context
// reordering and the redundancy filter. Pure and synchronous; the scoring
// passes run on the data-parallel pool.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/document.hpp"

namespace qv::retrieval {

// Over the common prefix; 0 when it is empty or either norm is 0.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) noexcept;

// Up to k candidates, relevant to the query yet unlike each other; only
// embeddings as wide as the query take part. Lists of unequal length are a
// broken precondition (InternalFault).
std::vector<core::Document> mmr_select(const std::vector<float>& query_embedding,
                                       const std::vector<core::Document>& candidates,
                                       const std::vector<std::vector<float>>& candidate_embeddings, std::uint64_t k,
                                       float lambda_mult);
// The same over rows viewed where they lie (a caller's matrix, not copied).
std::vector<core::Document> mmr_select(std::span<const float> query_embedding,
                                       const std::vector<core::Document>& candidates,
                                       std::span<const std::span<const float>> candidate_embeddings, std::uint64_t k,
                                       float lambda_mult);

// Best at both ends, weakest in the middle: [d0, d2, d4, d3, d1].
std::vector<core::Document> long_context_reorder(const std::vector<core::Document>& docs);

// Drops a document whose embedding reaches `threshold` cosine against an
// earlier kept one of the same width. Unequal lists: InternalFault.
std::vector<core::Document> embedding_redundant_filter(const std::vector<core::Document>& candidates,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       float threshold);

}  // namespace qv::retrieval
