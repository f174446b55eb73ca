// Cached responses read from a shared Redis server under "quorvane:cache:".
// The store reads, deletes and scans only keys of that namespace; it writes
// no entry (other writers do, in the record encoding) and never flushes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model.hpp"
#include "redis/client.hpp"

namespace qv::cache {

namespace asio = boost::asio;

inline constexpr std::string_view kRedisKeyPrefix = "quorvane:cache:";

class RedisStore {
 public:
  // Failures are Error::other("redis cache: ...").
  static asio::awaitable<std::shared_ptr<RedisStore>> connect(std::string url, redis::RetryPolicy policy = {});

  asio::awaitable<std::optional<core::ChatResponse>> get(std::string_view key) const;
  asio::awaitable<void> remove(std::string_view key) const;
  // SCAN pages of COUNT 500, one DEL per non-empty page.
  asio::awaitable<void> clear() const;

  explicit RedisStore(std::shared_ptr<redis::Connection> conn) : conn_(std::move(conn)) {}

 private:
  std::shared_ptr<redis::Connection> conn_;
};

}  // namespace qv::cache
