#include "cache/memory.hpp"

namespace qv::cache {

std::optional<core::ChatResponse> MemoryCache::lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.response;  // the caller's own copy
}

void MemoryCache::store(std::string_view key, core::ChatResponse response) const {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  std::string k(key);
  auto it = map_.find(k);
  if (it != map_.end()) {
    it->second.response = std::move(response);
    order_.splice(order_.begin(), order_, it->second.pos);
    return;
  }
  order_.push_front(k);
  map_.emplace(std::move(k), Slot{std::move(response), order_.begin()});
  while (map_.size() > capacity_) {
    map_.erase(order_.back());
    order_.pop_back();
  }
}

void MemoryCache::erase(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return;
  order_.erase(it->second.pos);
  map_.erase(it);
}

// Under the one lock no write can slip between the snapshot and the wipe, so
// every earlier entry is gone however close in time it was written.
void MemoryCache::erase_all() const {
  std::lock_guard lock(mu_);
  map_.clear();
  order_.clear();
}

std::size_t MemoryCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

asio::awaitable<std::optional<core::ChatResponse>> MemoryCache::get(std::string_view key) const {
  co_return lookup(key);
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

}  // namespace qv::cache
