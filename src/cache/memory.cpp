#include "cache/memory.hpp"

namespace qv::cache {

asio::awaitable<std::optional<core::ChatResponse>> MemoryCache::get(std::string_view key) const {
  co_return lookup(key);
}
ReadAtOnce MemoryCache::get_at_once(std::string_view key) const noexcept {
  ReadAtOnce out;
  try {
    // All or nothing: a miss counts nothing here, so the full path's get()
    // counts it once.
    std::vector<core::ChatResponse> hit;
    if (map_.get_all({key}, hit)) out.hit = std::move(hit.front());
  } catch (...) {
    out.hit.reset();  // get() raises it
  }
  return out;
}
asio::awaitable<void> MemoryCache::put(std::string_view key, core::ChatResponse response) const {
  store(key, std::move(response));
  co_return;
}
asio::awaitable<void> MemoryCache::remove(std::string_view key) const {
  erase(key);
  co_return;
}
asio::awaitable<void> MemoryCache::clear() const {
  erase_all();
  co_return;
}

std::shared_ptr<MemoryCache> build_llm_memory_cache(std::uint64_t capacity) {
  return std::make_shared<MemoryCache>(capacity);
}

asio::awaitable<std::optional<std::vector<float>>> MemoryEmbeddingCache::get(std::string_view key) const {
  std::optional<std::shared_ptr<const std::vector<float>>> hit = map_.get(key);
  if (!hit) co_return std::nullopt;
  co_return std::vector<float>(**hit);  // the caller's own copy
}
bool MemoryEmbeddingCache::get_all_at_once(const std::vector<std::string_view>& keys,
                                           const RowsVisit& visit) const noexcept {
  try {
    return map_.get_all(keys, visit);
  } catch (...) {
    return false;  // get_many() raises it
  }
}
asio::awaitable<std::vector<std::optional<std::vector<float>>>> MemoryEmbeddingCache::get_many(
    std::vector<std::string> keys) const {
  std::vector<std::optional<std::vector<float>>> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) {
    std::optional<std::shared_ptr<const std::vector<float>>> hit = map_.get(k);
    if (hit) {
      out.emplace_back(std::in_place, **hit);
    } else {
      out.emplace_back();
    }
  }
  co_return out;
}
asio::awaitable<void> MemoryEmbeddingCache::put(std::string_view key, std::vector<float> vector) const {
  auto shared = std::make_shared<const std::vector<float>>(std::move(vector));
  map_.put(std::string(key), std::move(shared));
  co_return;
}
asio::awaitable<void> MemoryEmbeddingCache::remove(std::string_view key) const {
  map_.remove(key);
  co_return;
}
asio::awaitable<void> MemoryEmbeddingCache::clear() const {
  map_.clear();
  co_return;
}

std::shared_ptr<MemoryEmbeddingCache> build_embedding_memory_cache(std::uint64_t capacity) {
  return std::make_shared<MemoryEmbeddingCache>(MemoryEmbeddingCache::Options{capacity, std::nullopt, {}});
}

std::shared_ptr<MemoryEmbeddingCache> build_embedding_memory_cache_with_ttl(std::uint64_t capacity,
                                                                            std::uint64_t ttl_seconds,
                                                                            std::uint32_t ttl_nanos,
                                                                            par::BoundedCache<int>::ClockFn clock) {
  par::BoundedCache<int>::check_time_to_live(ttl_seconds, ttl_nanos);
  using Duration = par::BoundedCache<int>::Clock::duration;
  // The clock's nanosecond count ends near 292 years; a longer life is "never" in practice.
  constexpr std::uint64_t kRepresentable = 9'000'000'000ULL;
  const Duration ttl = ttl_seconds >= kRepresentable
                           ? Duration::max()
                           : std::chrono::duration_cast<Duration>(std::chrono::seconds(ttl_seconds) +
                                                                  std::chrono::nanoseconds(ttl_nanos));
  return std::make_shared<MemoryEmbeddingCache>(MemoryEmbeddingCache::Options{capacity, ttl, std::move(clock)});
}

}  // namespace qv::cache
