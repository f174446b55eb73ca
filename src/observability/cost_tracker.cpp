#include "observability/cost_tracker.hpp"

#include <mutex>

namespace qv::observability {

asio::awaitable<void> CostTracker::on_events(std::span<const CallbackEvent> batch) {
  accumulate(batch);
  co_return;
}

void CostTracker::accumulate(std::span<const CallbackEvent> batch) {
  // Batches mostly hold one model: its price and entry are looked up once.
  const std::string* last_model = nullptr;
  ModelPrice price;
  ModelUsage* entry = nullptr;
  std::unique_lock lk(mu_);
  for (const auto& e : batch) {
    if (e.phase != CallbackPhase::End || !e.usage) continue;
    if (!last_model || *last_model != e.model) {
      last_model = &e.model;
      price = lookup_model_price(prices_, e.model).value_or(ModelPrice{});
      entry = &totals_.per_model[e.model];
    }
    const std::uint32_t prompt = e.usage->prompt;
    const std::uint32_t completion = e.usage->completion;
    // Division before multiplication, one sum per event: totals must equal
    // the per-event sums bit for bit.
    const double cost = static_cast<double>(prompt) / 1'000'000.0 * price.input_per_million +
                        static_cast<double>(completion) / 1'000'000.0 * price.output_per_million;
    totals_.calls += 1;
    totals_.prompt_tokens += prompt;
    totals_.completion_tokens += completion;
    totals_.usd += cost;
    entry->calls += 1;
    entry->prompt_tokens += prompt;
    entry->completion_tokens += completion;
    entry->usd += cost;
  }
}

CostSnapshot CostTracker::snapshot() const {
  std::shared_lock lk(mu_);
  return totals_;
}

double CostTracker::usd() const {
  std::shared_lock lk(mu_);
  return totals_.usd;
}

void CostTracker::reset() {
  CostSnapshot old;
  std::unique_lock lk(mu_);
  std::swap(old, totals_);
}

}  // namespace qv::observability
