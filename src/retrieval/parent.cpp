#include "retrieval/parent.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "crypto/uuid.hpp"
#include "error/error.hpp"

namespace qv::retrieval {

std::string parent_id_for(const core::Document& parent) {
  if (parent.id) return *parent.id;
  return crypto::uuid_v4().to_string();
}

boost::asio::awaitable<std::vector<core::Document>> retrieve_parents(const core::EmbeddingsPtr& embeddings,
                                                                     const VectorStorePtr& store,
                                                                     const DocStorePtr& parents,
                                                                     std::uint64_t child_k_factor,
                                                                     std::string_view query, std::uint64_t k) {
  if (k == 0) co_return std::vector<core::Document>{};
  const std::uint64_t fetch = std::max<std::uint64_t>(saturating_mul(k, child_k_factor), 16);
  core::Vector vector = co_await embeddings->embed_query(std::string(query));
  std::vector<core::Document> hits = co_await store->similarity_search(vector, fetch, nullptr);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const core::Document& hit : hits) {
    auto it = hit.metadata.find(kParentIdKey);
    if (it == hit.metadata.end() || !it->second.is_string()) continue;
    const std::string& id = it->second.get_ref<const std::string&>();
    if (!seen.insert(id).second) continue;
    ids.push_back(id);
    if (ids.size() >= k) break;
  }
  std::vector<core::Document> out;
  if (ids.empty()) co_return out;
  std::vector<std::optional<core::Document>> found = co_await parents->get_many(ids);
  for (auto& doc : found)
    if (doc) out.push_back(std::move(*doc));
  co_return out;
}

ParentDocumentRetriever::ParentDocumentRetriever(splitters::ChildSplitterPtr splitter, VectorStorePtr store,
                                                 core::EmbeddingsPtr embeddings, DocStorePtr parents,
                                                 std::uint64_t child_k_factor)
    : splitter_(std::move(splitter)),
      store_(std::move(store)),
      embeddings_(std::move(embeddings)),
      parents_(std::move(parents)),
      child_k_factor_(std::max<std::uint64_t>(child_k_factor, 1)) {}

boost::asio::awaitable<std::vector<std::string>> ParentDocumentRetriever::index_documents(
    std::vector<core::Document> docs) const {
  std::vector<std::string> ids;
  if (docs.empty()) co_return ids;
  std::vector<std::pair<std::string, core::Document>> batch;
  batch.reserve(docs.size());
  for (core::Document& doc : docs) {
    std::string id = parent_id_for(doc);
    doc.id = id;
    ids.push_back(id);
    batch.emplace_back(std::move(id), doc);
  }
  co_await parents_->put_many(std::move(batch));

  std::vector<core::Document> children;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    for (core::Document& child : splitter_->split_document(docs[i])) {
      child.metadata[kParentIdKey] = ids[i];
      child.id.reset();
      children.push_back(std::move(child));
    }
  }
  if (children.empty()) co_return ids;
  std::vector<std::string> texts;
  texts.reserve(children.size());
  for (const core::Document& child : children) texts.push_back(child.content);
  std::vector<core::Vector> vectors = co_await embeddings_->embed_documents(std::move(texts));
  if (vectors.size() != children.size())
    throw Error::other(
        fmt::format("embed_documents returned {} embeddings for {} children", vectors.size(), children.size()));
  co_await store_->add(std::move(children), std::move(vectors));
  co_return ids;
}

boost::asio::awaitable<std::vector<core::Document>> ParentDocumentRetriever::retrieve(std::string_view query,
                                                                                      std::uint64_t k) const {
  std::vector<core::Document> out = co_await retrieve_parents(embeddings_, store_, parents_, child_k_factor_, query, k);
  co_return out;
}

}  // namespace qv::retrieval
