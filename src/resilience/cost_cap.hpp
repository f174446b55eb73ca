// A hard ceiling in US dollars on what all calls through one wrapper spend.
#pragma once

#include <memory>
#include <mutex>

#include "core/model.hpp"
#include "observability/cost.hpp"
#include "sync/fork_lock.hpp"

namespace qv::resilience {

namespace asio = boost::asio;

// The running total, shared by the wrapper, its open streams and the
// Python object that reads and resets it.
struct SpendTotal {
  mutable sync::Mutex mu;
  double usd = 0.0;

  double read() const {
    std::lock_guard lk(mu);
    return usd;
  }
  void add(double amount) {
    std::lock_guard lk(mu);
    usd += amount;
  }
  void reset() {
    std::lock_guard lk(mu);
    usd = 0.0;
  }
};

// What `usage` costs at `price`: prompt, completion, cache writes (×1.25) and
// cache reads (×0.1), each per million tokens, added in that order.
double usage_cost(const core::TokenUsage& usage, const observability::ModelPrice& price) noexcept;

class CostCappedChatModel final : public core::ChatModel {
 public:
  // A negative or NaN ceiling is taken as 0.
  CostCappedChatModel(core::ChatModelPtr inner, double max_usd, observability::PriceMap prices);

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

  double max_usd() const noexcept { return max_usd_; }
  const std::shared_ptr<SpendTotal>& spent() const noexcept { return spent_; }

 private:
  void check_cap() const;
  double reply_cost(const core::ChatResponse& reply) const;

  core::ChatModelPtr inner_;
  double max_usd_;
  observability::PriceMap prices_;
  std::shared_ptr<SpendTotal> spent_ = std::make_shared<SpendTotal>();
};

}  // namespace qv::resilience
