// Parents indexed by caller-given perspectives (summaries, questions, ...);
// a query matching any perspective returns the parent.
#pragma once

#include <string>
#include <vector>

#include "retrieval/docstore.hpp"
#include "retrieval/retriever.hpp"

namespace qv::retrieval {

struct MultiVectorItem {
  core::Document parent;
  std::vector<std::string> perspectives;
};

class MultiVectorRetriever final : public Retriever {
 public:
  // A factor of 0 counts as 1; chunk size 0 embeds all texts in one call;
  // concurrency 0 acts as 1.
  MultiVectorRetriever(VectorStorePtr store, core::EmbeddingsPtr embeddings, DocStorePtr parents,
                       std::uint64_t child_k_factor, std::uint64_t embed_chunk_size, std::uint64_t embed_concurrency);

  // Blank perspectives are dropped; the rest are embedded untrimmed.
  boost::asio::awaitable<std::vector<std::string>> index(std::vector<MultiVectorItem> items) const;

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  VectorStorePtr store_;
  core::EmbeddingsPtr embeddings_;
  DocStorePtr parents_;
  std::uint64_t child_k_factor_;
  std::uint64_t embed_chunk_size_;
  std::uint64_t embed_concurrency_;
};

}  // namespace qv::retrieval
