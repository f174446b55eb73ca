#include "resilience/cost_cap.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "resilience/clock.hpp"
#include "tokenizers/tokens.hpp"
#include "trace/trace.hpp"

namespace qv::resilience {

namespace {

// Passes every item on; the final event is charged before it is handed out.
// A stream that ends or is dropped without one is charged an estimate: the
// request's tokens and the text seen so far, at the inner model's price.
class ChargingStream final : public core::ChatStream {
 public:
  ChargingStream(core::ChatStreamPtr inner, observability::PriceMap prices, std::shared_ptr<SpendTotal> spent,
                 std::string model, std::uint64_t prompt_tokens)
      : inner_(std::move(inner)),
        prices_(std::move(prices)),
        spent_(std::move(spent)),
        model_(std::move(model)),
        prompt_tokens_(prompt_tokens) {}
  ~ChargingStream() override { charge_estimate(); }

  asio::awaitable<std::optional<core::ChatStreamEvent>> next() override {
    auto step = inner_->next();
    std::optional<core::ChatStreamEvent> event = co_await std::move(step);
    if (!event) {
      charge_estimate();
    } else if (const auto* delta = event->as_delta()) {
      seen_ += delta->text;
    } else if (const auto* done = event->as_done()) {
      charged_ = true;
      if (auto price = observability::lookup_model_price(prices_, done->response.model))
        spent_->add(usage_cost(done->response.usage, *price));
    }
    co_return event;
  }

 private:
  void charge_estimate() noexcept {
    if (std::exchange(charged_, true)) return;
    try {
      auto price = observability::lookup_model_price(prices_, model_);
      if (!price) return;
      core::TokenUsage usage;
      usage.prompt = clamp_u32(prompt_tokens_);
      usage.completion = clamp_u32(tokenizers::count_tokens(model_, seen_));
      spent_->add(usage_cost(usage, *price));
    } catch (...) {
      // Out of memory while counting: the estimate is skipped.
    }
  }

  static std::uint32_t clamp_u32(std::uint64_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(n);
  }

  core::ChatStreamPtr inner_;
  observability::PriceMap prices_;
  std::shared_ptr<SpendTotal> spent_;
  std::string model_;
  std::uint64_t prompt_tokens_;
  std::string seen_;
  bool charged_ = false;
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
  const std::uint64_t prompt_tokens = tokenizers::count_message_tokens(inner_->name(), messages);
  auto open = inner_->stream(std::move(messages), options);
  core::ChatStreamPtr inner = co_await std::move(open);
  co_return std::make_unique<ChargingStream>(std::move(inner), prices_, spent_, std::string(inner_->name()),
                                             prompt_tokens);
}

}  // namespace qv::resilience
