// The in-process stores: bounded, thread-safe maps over the shared capacity
// and time-to-live cache. Responses never expire; embedding vectors may.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/backend.hpp"
#include "par/bounded_cache.hpp"

namespace qv::cache {

class MemoryCache final : public Cache {
 public:
  explicit MemoryCache(std::uint64_t capacity) : map_({capacity, std::nullopt, {}}) {}

  asio::awaitable<std::optional<core::ChatResponse>> get(std::string_view key) const override;
  asio::awaitable<void> put(std::string_view key, core::ChatResponse response) const override;
  asio::awaitable<void> remove(std::string_view key) const override;
  asio::awaitable<void> clear() const override;
  ReadAtOnce get_at_once(std::string_view key) const noexcept override;

  // Synchronous forms of the above, for callers off the runtime.
  std::optional<core::ChatResponse> lookup(std::string_view key) const { return map_.get(key); }
  void store(std::string_view key, core::ChatResponse response) const { map_.put(std::string(key), std::move(response)); }
  void erase(std::string_view key) const { map_.remove(key); }
  void erase_all() const { map_.clear(); }
  std::size_t size() const { return map_.size(); }

 private:
  mutable par::BoundedCache<core::ChatResponse> map_;
};

std::shared_ptr<MemoryCache> build_llm_memory_cache(std::uint64_t capacity);

// Vectors are shared inside the store and copied out on each hit.
class MemoryEmbeddingCache final : public EmbeddingCache {
 public:
  using Options = par::BoundedCache<std::shared_ptr<const std::vector<float>>>::Options;
  explicit MemoryEmbeddingCache(Options options) : map_(std::move(options)) {}

  asio::awaitable<std::optional<std::vector<float>>> get(std::string_view key) const override;
  asio::awaitable<void> put(std::string_view key, std::vector<float> vector) const override;
  asio::awaitable<void> remove(std::string_view key) const override;
  asio::awaitable<void> clear() const override;
  asio::awaitable<std::vector<std::optional<std::vector<float>>>> get_many(
      std::vector<std::string> keys) const override;
  bool get_all_at_once(const std::vector<std::string_view>& keys, const RowsVisit& visit) const noexcept override;
  bool answers_at_once() const noexcept override { return true; }

  std::size_t size() const { return map_.size(); }

 private:
  mutable par::BoundedCache<std::shared_ptr<const std::vector<float>>> map_;
};

std::shared_ptr<MemoryEmbeddingCache> build_embedding_memory_cache(std::uint64_t capacity);
// Throws par::TimeToLiveTooLong past 1000 years. `clock` is for tests.
std::shared_ptr<MemoryEmbeddingCache> build_embedding_memory_cache_with_ttl(
    std::uint64_t capacity, std::uint64_t ttl_seconds, std::uint32_t ttl_nanos,
    par::BoundedCache<int>::ClockFn clock = {});

}  // namespace qv::cache
