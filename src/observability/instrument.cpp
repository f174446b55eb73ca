#include "observability/instrument.hpp"

#include <limits>
#include <utility>

#include "tokenizers/tokens.hpp"

namespace qv::observability {

namespace {

std::uint32_t clamp_u32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(n);
}

bool reports_usage(const core::TokenUsage& u) {
  return u.prompt != 0 || u.completion != 0 || u.total != 0 || u.cache_creation != 0 || u.cache_read != 0;
}

// Reports how the stream ended; exactly one End or Failure per stream.
class ReportingStream final : public core::ChatStream {
 public:
  ReportingStream(core::ChatStreamPtr inner, EventSender events, std::string model, std::uint64_t prompt_tokens)
      : inner_(std::move(inner)), events_(std::move(events)), model_(std::move(model)), prompt_tokens_(prompt_tokens) {}
  ~ReportingStream() override {
    if (!reported_) report(failure_event(model_, qv::Error::cancelled().display()));
  }

  asio::awaitable<std::optional<core::ChatStreamEvent>> next() override {
    std::optional<core::ChatStreamEvent> event;
    try {
      auto step = inner_->next();
      event = co_await std::move(step);
    } catch (const qv::Error& e) {
      if (!reported_) report(failure_event(model_, e.display()));
      throw;
    }
    if (!event) {
      if (!reported_) report(end_event(model_, estimate()));
    } else if (const auto* delta = event->as_delta()) {
      if (!reported_) seen_ += delta->text;
    } else if (const auto* done = event->as_done()) {
      if (!reported_) {
        const auto& usage = done->response.usage;
        report(end_event(model_, reports_usage(usage) ? usage : estimate()));
      }
    }
    co_return event;
  }

 private:
  void report(CallbackEvent e) {
    reported_ = true;
    events_.send(std::move(e));
  }
  core::TokenUsage estimate() const {
    core::TokenUsage u;
    try {
      u.prompt = clamp_u32(prompt_tokens_);
      u.completion = clamp_u32(tokenizers::count_tokens(model_, seen_));
      u.total = clamp_u32(std::uint64_t{u.prompt} + u.completion);
    } catch (...) {
      // Out of memory while counting: what was counted stands.
    }
    return u;
  }

  core::ChatStreamPtr inner_;
  EventSender events_;
  std::string model_;
  std::uint64_t prompt_tokens_;
  std::string seen_;
  bool reported_ = false;
};

}  // namespace

CallbackEvent start_event(std::string model) {
  CallbackEvent e;
  e.phase = CallbackPhase::Start;
  e.model = std::move(model);
  e.ts_ms = event_time_ms();
  return e;
}

CallbackEvent end_event(std::string model, const core::TokenUsage& usage) {
  CallbackEvent e;
  e.phase = CallbackPhase::End;
  e.model = std::move(model);
  e.usage = usage;
  e.ts_ms = event_time_ms();
  return e;
}

CallbackEvent failure_event(std::string model, std::string error) {
  CallbackEvent e;
  e.phase = CallbackPhase::Failure;
  e.model = std::move(model);
  e.error = std::move(error);
  e.ts_ms = event_time_ms();
  return e;
}

asio::awaitable<core::ChatResponse> InstrumentedChatModel::invoke(std::vector<core::Message> messages,
                                                                  const core::ChatOptions& options) const {
  std::string model(inner_->name());
  events_.send(start_event(model));
  std::optional<core::ChatResponse> reply;
  try {
    auto call = inner_->invoke(std::move(messages), options);
    reply.emplace(co_await std::move(call));
  } catch (const qv::Error& e) {
    events_.send(failure_event(model, e.display()));
    throw;
  }
  events_.send(end_event(std::move(model), reply->usage));
  co_return std::move(*reply);
}

asio::awaitable<core::ChatStreamPtr> InstrumentedChatModel::stream(std::vector<core::Message> messages,
                                                                   const core::ChatOptions& options) const {
  std::string model(inner_->name());
  events_.send(start_event(model));
  std::uint64_t prompt_tokens = 0;
  try {
    prompt_tokens = tokenizers::count_message_tokens(model, messages);
  } catch (...) {
    // Only the estimate needs it.
  }
  core::ChatStreamPtr inner;
  try {
    auto open = inner_->stream(std::move(messages), options);
    inner = co_await std::move(open);
  } catch (const qv::Error& e) {
    events_.send(failure_event(model, e.display()));
    throw;
  }
  co_return std::make_unique<ReportingStream>(std::move(inner), events_, std::move(model), prompt_tokens);
}

}  // namespace qv::observability
