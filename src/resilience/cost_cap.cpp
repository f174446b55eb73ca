#include "resilience/cost_cap.hpp"

#include <fmt/format.h>

#include "resilience/clock.hpp"
#include "trace/trace.hpp"

namespace qv::resilience {

namespace {

// Passes every item on; the final event is charged before it is handed out.
class ChargingStream final : public core::ChatStream {
 public:
  ChargingStream(core::ChatStreamPtr inner, observability::PriceMap prices, std::shared_ptr<SpendTotal> spent)
      : inner_(std::move(inner)), prices_(std::move(prices)), spent_(std::move(spent)) {}

  asio::awaitable<std::optional<core::ChatStreamEvent>> next() override {
    std::optional<core::ChatStreamEvent> event = co_await inner_->next();
    if (event) {
      if (const auto* done = event->as_done()) {
        if (auto price = observability::lookup_model_price(prices_, done->response.model))
          spent_->add(usage_cost(done->response.usage, *price));
      }
    }
    co_return event;
  }

 private:
  core::ChatStreamPtr inner_;
  observability::PriceMap prices_;
  std::shared_ptr<SpendTotal> spent_;
};

}  // namespace

double usage_cost(const core::TokenUsage& usage, const observability::ModelPrice& price) noexcept {
  const double in = price.input_per_million;
  double cost = static_cast<double>(usage.prompt) * in / 1'000'000.0;
  cost += static_cast<double>(usage.completion) * price.output_per_million / 1'000'000.0;
  cost += static_cast<double>(usage.cache_creation) * in * 1.25 / 1'000'000.0;
  cost += static_cast<double>(usage.cache_read) * in * 0.1 / 1'000'000.0;
  return cost;
}

CostCappedChatModel::CostCappedChatModel(core::ChatModelPtr inner, double max_usd, observability::PriceMap prices)
    : inner_(std::move(inner)), max_usd_(max_usd > 0.0 ? max_usd : 0.0), prices_(std::move(prices)) {}

void CostCappedChatModel::check_cap() const {
  const double used = spent_->read();
  if (used >= max_usd_)
    throw qv::Error::invalid_input(
        fmt::format("CostCappedChatModel: cost cap exceeded (${:.4f} used, ${:.4f} limit)", used, max_usd_));
}

double CostCappedChatModel::reply_cost(const core::ChatResponse& reply) const {
  auto price = observability::lookup_model_price(prices_, reply.model);
  return price ? usage_cost(reply.usage, *price) : 0.0;
}

asio::awaitable<core::ChatResponse> CostCappedChatModel::invoke(std::vector<core::Message> messages,
                                                                const core::ChatOptions& options) const {
  check_cap();
  core::ChatResponse reply = co_await inner_->invoke(std::move(messages), options);
  const double cost = reply_cost(reply);
  spent_->add(cost);
  if (trace::enabled(trace::Level::Debug, kTraceTarget)) {
    std::lock_guard lk(spent_->mu);
    trace::event(trace::Level::Debug, kTraceTarget, "CostCappedChatModel charged",
                 {{"model", reply.model}, {"call_usd", cost}, {"total_usd", spent_->usd}, {"cap_usd", max_usd_}});
  }
  co_return reply;
}

asio::awaitable<core::ChatStreamPtr> CostCappedChatModel::stream(std::vector<core::Message> messages,
                                                                 const core::ChatOptions& options) const {
  check_cap();
  core::ChatStreamPtr inner = co_await inner_->stream(std::move(messages), options);
  co_return std::make_unique<ChargingStream>(std::move(inner), prices_, spent_);
}

}  // namespace qv::resilience
