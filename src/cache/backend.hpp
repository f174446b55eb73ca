// The response-store and embedding-store interfaces and the digests that key
// them. A miss is an absent value, never an error; qv::Error means the store
// itself failed. Stores are shared through std::shared_ptr and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.hpp"

namespace qv::cache {

namespace asio = boost::asio;

// What a read of a response store on the calling thread found.
struct ReadAtOnce {
  std::optional<core::ChatResponse> hit;
  // No hit and the store was read to the end: nothing is stored under the
  // key, so reading it again through get() would only repeat the read.
  bool none_stored = false;
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The key is borrowed until the awaitable completes.
  virtual asio::awaitable<std::optional<core::ChatResponse>> get(std::string_view key) const = 0;
  virtual asio::awaitable<void> put(std::string_view key, core::ChatResponse response) const = 0;
  virtual asio::awaitable<void> remove(std::string_view key) const = 0;
  virtual asio::awaitable<void> clear() const = 0;
  // The answer under `key` when the store has it and can give it on the
  // calling thread without waiting for a lock. Without a hit the caller goes
  // through get(), unless none_stored says the store has nothing under the
  // key (a busy store or any failure never says so). Never throws.
  virtual ReadAtOnce get_at_once(std::string_view) const noexcept { return {}; }
};
using CachePtr = std::shared_ptr<Cache>;

class EmbeddingCache {
 public:
  virtual ~EmbeddingCache() = default;
  virtual asio::awaitable<std::optional<std::vector<float>>> get(std::string_view key) const = 0;
  virtual asio::awaitable<void> put(std::string_view key, std::vector<float> vector) const = 0;
  virtual asio::awaitable<void> remove(std::string_view key) const = 0;
  virtual asio::awaitable<void> clear() const = 0;
  // Many keys at once, in order: a store overrides these to pay one round
  // trip instead of one per key. The defaults call get / put per key.
  virtual asio::awaitable<std::vector<std::optional<std::vector<float>>>> get_many(
      std::vector<std::string> keys) const;
  virtual asio::awaitable<void> put_many(std::vector<std::pair<std::string, std::vector<float>>> entries) const;
  // The stored rows under all of `keys`, in order, when the store holds
  // every one and gives them on the calling thread without waiting for I/O:
  // `visit` is handed them all at once with the store's lock held, so it
  // copies what it keeps, never throws and never waits. False (visit not
  // called) sends the caller through get_many(). The rows are the store's
  // own and never change. Never throws.
  using Row = std::shared_ptr<const std::vector<float>>;
  using RowsVisit = std::function<void(std::span<const Row* const>)>;
  virtual bool get_all_at_once(const std::vector<std::string_view>&, const RowsVisit&) const noexcept {
    return false;
  }
  // Whether get_all_at_once can ever answer: when not, callers skip making
  // the keys for it.
  virtual bool answers_at_once() const noexcept { return false; }
};
using EmbeddingCachePtr = std::shared_ptr<EmbeddingCache>;

// The keys are persisted: the hashed bytes are a stored format.
std::string llm_cache_key(std::string_view model_id, const std::vector<core::Message>& messages,
                          const core::ChatOptions& options);
std::string embedding_cache_key(std::string_view model_id, std::string_view text);
// The keys of all `texts`, 64 characters each, back to back from `out`.
void embedding_cache_keys(std::string_view model_id, std::span<const std::string_view> texts, char* out);

// A message of one text part and nothing else, borrowed: its key is the
// key of the core::Message made of it, without making one.
struct TextMessage {
  core::Role role;
  std::string_view text;
};
std::string llm_cache_key(std::string_view model_id, const std::vector<TextMessage>& messages,
                          const core::ChatOptions& options);

// The hashed texts, exposed for tests of the stored form.
std::string key_messages_text(const std::vector<core::Message>& messages);
std::string key_params_text(const core::ChatOptions& options);

}  // namespace qv::cache
