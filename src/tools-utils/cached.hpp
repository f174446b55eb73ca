// A tool wrapper that answers repeated calls with equal arguments from an
// in-memory cache: entries live `ttl` from the start of the call that stored
// them, at most `max_entries` of them (first in, first out); failures are
// never stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/tool.hpp"
#include "rt/time.hpp"
#include "sync/fork_lock.hpp"

namespace qv::tools {

namespace asio = boost::asio;

// Compact JSON with object keys in byte order; 1 and 1.0 differ.
std::string canonical_json(const core::Json& value);

class CachedTool final : public core::Tool {
 public:
  using ClockFn = std::function<rt::Clock::time_point()>;

  // `max_entries` 0 counts as 1. `clock` defaults to the monotonic clock.
  CachedTool(core::ToolPtr inner, rt::Clock::duration ttl, std::size_t max_entries, ClockFn clock = {});

  core::ToolSchema schema() const override { return inner_->schema(); }
  asio::awaitable<core::Json> call(core::Json arguments) const override;

  // Entries held, expired ones not yet purged included.
  std::size_t len() const;
  void clear() const;

 private:
  struct Entry {
    core::Json value;
    rt::Clock::time_point expires_at;
  };

  core::ToolPtr inner_;
  rt::Clock::duration ttl_;
  std::size_t max_entries_;
  ClockFn clock_;
  mutable sync::Mutex mu_;
  mutable std::deque<std::string> order_;  // oldest insertion first
  mutable std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qv::tools
