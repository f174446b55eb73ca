#include "tools-utils/cached.hpp"

#include <algorithm>

#include "json/writer.hpp"

namespace qv::tools {

using core::Json;

std::string canonical_json(const Json& value) {
  // Objects keep their keys in byte order already.
  return json::dump_compact(value);
}

CachedTool::CachedTool(core::ToolPtr inner, rt::Clock::duration ttl, std::size_t max_entries, ClockFn clock)
    : inner_(std::move(inner)),
      ttl_(ttl),
      max_entries_(std::max<std::size_t>(max_entries, 1)),
      clock_(clock ? std::move(clock) : ClockFn(&rt::now)) {}

asio::awaitable<Json> CachedTool::call(Json arguments) const {
  std::string key = inner_->name();
  key.push_back('\0');
  key += canonical_json(arguments);
  const auto start = clock_();
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (start < it->second.expires_at) co_return it->second.value;
      entries_.erase(it);
      order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    }
  }
  Json result = co_await inner_->call(std::move(arguments));

  std::lock_guard lock(mu_);
  const auto now = clock_();
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at <= now; });
  std::erase_if(order_, [&](const std::string& k) { return !entries_.contains(k); });
  while (entries_.size() >= max_entries_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // A huge ttl saturates: the entry never expires instead of wrapping round.
  const auto expires_at =
      ttl_ > rt::Clock::time_point::max() - start ? rt::Clock::time_point::max() : start + ttl_;
  entries_.insert_or_assign(key, Entry{result, expires_at});
  order_.push_back(std::move(key));
  co_return result;
}

std::size_t CachedTool::len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void CachedTool::clear() const {
  std::lock_guard lock(mu_);
  order_.clear();
  entries_.clear();
}

}  // namespace qv::tools
