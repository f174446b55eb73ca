#include "cache/embedding_cache.hpp"

#include <optional>
#include <utility>

#include "core/error.hpp"

namespace qv::cache {

asio::awaitable<core::Vector> CachedEmbeddings::embed_query(std::string text) const {
  const std::string key = embedding_cache_key(model_, text);
  std::optional<core::Vector> hit = co_await store_->get(key);
  if (hit) co_return std::move(*hit);
  core::Vector v = co_await inner_->embed_query(std::move(text));
  co_await store_->put(key, v);
  co_return v;
}

asio::awaitable<std::vector<core::Vector>> CachedEmbeddings::embed_documents(std::vector<std::string> texts) const {
  std::vector<core::Vector> out(texts.size());
  if (texts.empty()) co_return out;
  std::vector<std::size_t> miss_at;
  std::vector<std::string> misses;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string key = embedding_cache_key(model_, texts[i]);
    std::optional<core::Vector> hit = co_await store_->get(key);
    if (hit) {
      out[i] = std::move(*hit);
    } else {
      miss_at.push_back(i);
      misses.push_back(texts[i]);
    }
  }
  if (misses.empty()) co_return out;
  const std::size_t asked = misses.size();
  std::vector<core::Vector> fresh = co_await inner_->embed_documents(std::move(misses));
  if (fresh.size() != asked)
    throw Error::other("CachedEmbeddings: inner returned " + std::to_string(fresh.size()) + " embeddings for " +
                       std::to_string(asked) + " texts");
  for (std::size_t j = 0; j < asked; ++j) {
    const std::size_t i = miss_at[j];
    const std::string key = embedding_cache_key(model_, texts[i]);
    co_await store_->put(key, fresh[j]);
    out[i] = std::move(fresh[j]);
  }
  co_return out;
}

}  // namespace qv::cache
