#include "cache/embedding_cache.hpp"

#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace qv::cache {

asio::awaitable<std::vector<std::optional<std::vector<float>>>> EmbeddingCache::get_many(
    std::vector<std::string> keys) const {
  std::vector<std::optional<std::vector<float>>> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) out.push_back(co_await get(k));
  co_return out;
}

asio::awaitable<void> EmbeddingCache::put_many(std::vector<std::pair<std::string, std::vector<float>>> entries) const {
  for (auto& [k, v] : entries) co_await put(k, std::move(v));
}

namespace {

// The keys of a call's texts, 64 characters each, back to back in one buffer.
class CallKeys {
 public:
  CallKeys(std::string_view model, std::span<const std::string_view> texts) : hex_(texts.size() * 64, '\0') {
    embedding_cache_keys(model, texts, hex_.data());
  }
  std::string_view operator[](std::size_t i) const { return {hex_.data() + i * 64, 64}; }

 private:
  std::string hex_;
};

}  // namespace

bool CachedEmbeddings::rows_at_once(const std::vector<std::string_view>& texts,
                                    const EmbeddingCache::RowsVisit& visit) const {
  if (!answers_at_once()) return false;
  const CallKeys hex(model_, texts);
  std::vector<std::string_view> keys;
  keys.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) keys.push_back(hex[i]);
  return store_->get_all_at_once(keys, visit);
}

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
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const CallKeys hex(model_, views);
  std::vector<std::string> keys;
  keys.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) keys.emplace_back(hex[i]);
  std::vector<std::optional<core::Vector>> hits = co_await store_->get_many(keys);
  if (hits.size() != texts.size()) throw InternalFault("embedding cache answered the wrong number of keys");
  std::vector<std::size_t> miss_at;
  std::vector<std::string> misses;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (hits[i]) {
      out[i] = std::move(*hits[i]);
    } else {
      miss_at.push_back(i);
      misses.push_back(std::move(texts[i]));
    }
  }
  if (misses.empty()) co_return out;
  const std::size_t asked = misses.size();
  std::vector<core::Vector> fresh = co_await inner_->embed_documents(std::move(misses));
  if (fresh.size() != asked)
    throw Error::other("CachedEmbeddings: inner returned " + std::to_string(fresh.size()) + " embeddings for " +
                       std::to_string(asked) + " texts");
  std::vector<std::pair<std::string, std::vector<float>>> entries;
  entries.reserve(asked);
  for (std::size_t j = 0; j < asked; ++j) entries.emplace_back(std::move(keys[miss_at[j]]), fresh[j]);
  co_await store_->put_many(std::move(entries));
  for (std::size_t j = 0; j < asked; ++j) out[miss_at[j]] = std::move(fresh[j]);
  co_return out;
}

}  // namespace qv::cache
