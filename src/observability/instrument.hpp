// A chat model that reports each call to a callback dispatcher without
// changing what the call does or returns.
#pragma once

#include "core/model.hpp"
#include "observability/callback.hpp"

namespace qv::observability {

// invoke sends Start, then End (with the reply's usage) or Failure. A
// stream sends Start, then End once the final event arrives (its usage, or
// when it reports none an estimate from the request's tokens and the text
// streamed), Failure on a failed start or an error item, and Failure
// "cancelled" when the stream is dropped before its end.
class InstrumentedChatModel final : public core::ChatModel {
 public:
  InstrumentedChatModel(core::ChatModelPtr inner, EventSender events)
      : inner_(std::move(inner)), events_(std::move(events)) {}

  std::string_view name() const noexcept override { return inner_->name(); }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override;
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override;

 private:
  core::ChatModelPtr inner_;
  EventSender events_;
};

// The event records the wrapper sends.
CallbackEvent start_event(std::string model);
CallbackEvent end_event(std::string model, const core::TokenUsage& usage);
CallbackEvent failure_event(std::string model, std::string error);

}  // namespace qv::observability
