// Small-to-big retrieval: search children, answer with their whole parents
// from a document store. The multi-vector retriever shares the walk.
#pragma once

#include <string>
#include <vector>

#include "retrieval/docstore.hpp"
#include "retrieval/retriever.hpp"
#include "splitters/frame.hpp"

namespace qv::retrieval {

// The metadata key a child carries its parent's id under.
inline constexpr const char* kParentIdKey = "__parent_id";

// The parent's own id, or a new random UUID when it has none.
std::string parent_id_for(const core::Document& parent);

// Embeds the query, asks the store for max(k * factor, 16) children and
// returns the distinct parents of the best k of them, in hit order, as
// stored. k = 0 calls nothing.
boost::asio::awaitable<std::vector<core::Document>> retrieve_parents(const core::EmbeddingsPtr& embeddings,
                                                                     const VectorStorePtr& store,
                                                                     const DocStorePtr& parents,
                                                                     std::uint64_t child_k_factor,
                                                                     std::string_view query, std::uint64_t k);

class ParentDocumentRetriever final : public Retriever {
 public:
  // A factor of 0 counts as 1.
  ParentDocumentRetriever(splitters::ChildSplitterPtr splitter, VectorStorePtr store, core::EmbeddingsPtr embeddings,
                          DocStorePtr parents, std::uint64_t child_k_factor);

  // Parents are stored before any child is made; returns their ids.
  boost::asio::awaitable<std::vector<std::string>> index_documents(std::vector<core::Document> docs) const;

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  splitters::ChildSplitterPtr splitter_;
  VectorStorePtr store_;
  core::EmbeddingsPtr embeddings_;
  DocStorePtr parents_;
  std::uint64_t child_k_factor_;
};

}  // namespace qv::retrieval
