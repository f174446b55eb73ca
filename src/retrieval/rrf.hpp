// Reciprocal rank fusion: a document's fused score is the sum over the lists
// holding it of weight / (rank + rrf_k), rank counted from 1. Shared by the
// hybrid and ensemble retrievers and the ensemble reranker.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/document.hpp"

namespace qv::retrieval {

// A document is known by its id, or by its content when it has none; the
// first copy met (earliest list, best rank) is the one returned. Lists of
// weight 0 are skipped. Best first with the fused score set; equal scores
// keep first-seen order, NaN goes last. At most k.
std::vector<core::Document> weighted_rrf_fuse(const std::vector<std::pair<std::vector<core::Document>, float>>& lists,
                                              float rrf_k, std::uint64_t k);

// Every list with weight 1.
std::vector<core::Document> rrf_fuse(const std::vector<std::vector<core::Document>>& lists, float rrf_k,
                                     std::uint64_t k);

// Best first by score, NaN last, ties in input order.
void sort_by_score(std::vector<core::Document>& docs);

}  // namespace qv::retrieval
