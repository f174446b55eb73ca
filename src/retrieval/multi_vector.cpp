#include "retrieval/multi_vector.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/embed_batch.hpp"
#include "error/error.hpp"
#include "retrieval/parent.hpp"
#include "text/unicode.hpp"

namespace qv::retrieval {

MultiVectorRetriever::MultiVectorRetriever(VectorStorePtr store, core::EmbeddingsPtr embeddings, DocStorePtr parents,
                                           std::uint64_t child_k_factor, std::uint64_t embed_chunk_size,
                                           std::uint64_t embed_concurrency)
    : store_(std::move(store)),
      embeddings_(std::move(embeddings)),
      parents_(std::move(parents)),
      child_k_factor_(std::max<std::uint64_t>(child_k_factor, 1)),
      embed_chunk_size_(embed_chunk_size),
      embed_concurrency_(embed_concurrency) {}

boost::asio::awaitable<std::vector<std::string>> MultiVectorRetriever::index(std::vector<MultiVectorItem> items) const {
  std::vector<std::string> ids;
  if (items.empty()) co_return ids;
  std::vector<std::pair<std::string, core::Document>> batch;
  batch.reserve(items.size());
  for (MultiVectorItem& item : items) {
    std::string id = parent_id_for(item.parent);
    item.parent.id = id;
    ids.push_back(id);
    batch.emplace_back(std::move(id), std::move(item.parent));
  }
  co_await parents_->put_many(std::move(batch));

  std::vector<std::string> texts;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::string& text : items[i].perspectives) {
      if (text::trim(text).empty()) continue;
      texts.push_back(std::move(text));
      owners.push_back(i);
    }
  }
  if (texts.empty()) co_return ids;
  std::vector<core::Vector> vectors = co_await core::embed_documents_concurrent(
      embeddings_, texts, static_cast<std::size_t>(embed_chunk_size_), static_cast<std::size_t>(embed_concurrency_));
  if (vectors.size() != texts.size())
    throw Error::other(fmt::format("MultiVectorRetriever: expected {} embeddings, got {}", texts.size(), vectors.size()));
  std::vector<core::Document> children;
  children.reserve(texts.size());
  for (std::size_t j = 0; j < texts.size(); ++j) {
    core::Document child;
    child.content = std::move(texts[j]);
    child.metadata[kParentIdKey] = ids[owners[j]];
    children.push_back(std::move(child));
  }
  co_await store_->add(std::move(children), std::move(vectors));
  co_return ids;
}

boost::asio::awaitable<std::vector<core::Document>> MultiVectorRetriever::retrieve(std::string_view query,
                                                                                   std::uint64_t k) const {
  std::vector<core::Document> out = co_await retrieve_parents(embeddings_, store_, parents_, child_k_factor_, query, k);
  co_return out;
}

}  // namespace qv::retrieval
