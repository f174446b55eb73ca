// An embeddings provider that answers each text from a vector store when it
// can and sends only the misses to the provider behind it. Store failures
// fail the call: a broken store is never silently bypassed.
#pragma once

#include <string>

#include "cache/backend.hpp"
#include "core/embeddings.hpp"

namespace qv::cache {

class CachedEmbeddings final : public core::Embeddings {
 public:
  CachedEmbeddings(core::EmbeddingsPtr inner, EmbeddingCachePtr store)
      : model_(inner->name()), inner_(std::move(inner)), store_(std::move(store)) {}

  std::string_view name() const noexcept override { return model_; }
  std::size_t dimensions() const noexcept override { return inner_->dimensions(); }
  asio::awaitable<core::Vector> embed_query(std::string text) const override;
  asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;
  // The stored rows of every one of `texts` handed to `visit` when the
  // store gives them all at once (see EmbeddingCache::get_all_at_once);
  // else false: call embed_documents.
  bool rows_at_once(const std::vector<std::string_view>& texts, const EmbeddingCache::RowsVisit& visit) const;
  // Whether rows_at_once can ever answer: the store's say.
  bool answers_at_once() const noexcept { return store_->answers_at_once(); }

 private:
  std::string model_;
  core::EmbeddingsPtr inner_;
  EmbeddingCachePtr store_;
};

}  // namespace qv::cache
