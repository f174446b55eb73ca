#include "retrieval/retriever.hpp"

#include <utility>

namespace qv::retrieval {

VectorRetriever::VectorRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store,
                                 std::optional<MetadataFilter> filter)
    : embeddings_(std::move(embeddings)), store_(std::move(store)), filter_(std::move(filter)) {}

boost::asio::awaitable<std::vector<core::Document>> VectorRetriever::retrieve(std::string_view query,
                                                                              std::uint64_t k) const {
  core::Vector vector = co_await embeddings_->embed_query(std::string(query));
  const MetadataFilter* filter = filter_ ? &*filter_ : nullptr;
  std::vector<core::Document> docs = co_await store_->similarity_search(vector, k, filter);
  co_return docs;
}

}  // namespace qv::retrieval
