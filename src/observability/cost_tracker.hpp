// Running totals of calls, tokens and US dollars of instrumented chat
// calls: a callback subscriber over lock-guarded shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "observability/callback.hpp"
#include "observability/cost.hpp"
#include "sync/fork_lock.hpp"

namespace qv::observability {

struct ModelUsage {
  std::uint64_t calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double usd = 0.0;
};

struct CostSnapshot {
  std::uint64_t calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double usd = 0.0;
  std::unordered_map<std::string, ModelUsage> per_model;
};

class CostTracker final : public CallbackSubscriber {
 public:
  explicit CostTracker(PriceMap prices) : prices_(std::move(prices)) {}

  asio::awaitable<void> on_events(std::span<const CallbackEvent> batch) override;

  // Applies one batch under one exclusive lock: End events with usage are
  // priced (prompt/1e6*input + completion/1e6*output) and counted, under
  // the event's model name.
  void accumulate(std::span<const CallbackEvent> batch);

  CostSnapshot snapshot() const;
  double usd() const;
  void reset();

 private:
  const PriceMap prices_;
  mutable sync::SharedMutex mu_;
  CostSnapshot totals_;
};

}  // namespace qv::observability
