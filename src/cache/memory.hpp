// The in-process response store: a bounded, thread-safe map that forgets its
// least recently used entries first.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cache/backend.hpp"

namespace qv::cache {

class MemoryCache final : public Cache {
 public:
  explicit MemoryCache(std::uint64_t capacity) : capacity_(capacity) {}

  asio::awaitable<std::optional<core::ChatResponse>> get(std::string_view key) const override;
  asio::awaitable<void> put(std::string_view key, core::ChatResponse response) const override;
  asio::awaitable<void> remove(std::string_view key) const override;
  asio::awaitable<void> clear() const override;

  // Synchronous forms of the above, for callers off the runtime.
  std::optional<core::ChatResponse> lookup(std::string_view key) const;
  void store(std::string_view key, core::ChatResponse response) const;
  void erase(std::string_view key) const;
  void erase_all() const;
  std::size_t size() const;

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Slot {
    core::ChatResponse response;
    Order::iterator pos;
  };
  std::uint64_t capacity_;
  mutable std::mutex mu_;
  mutable Order order_;
  mutable std::unordered_map<std::string, Slot> map_;
};

std::shared_ptr<MemoryCache> build_llm_memory_cache(std::uint64_t capacity);

}  // namespace qv::cache
