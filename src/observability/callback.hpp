// The event bus of instrumented chat models: senders drop call events into
// an unbounded channel and return; one task per dispatcher collects them
// into batches and hands each batch to every subscriber in turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.hpp"
#include "rt/time.hpp"
#include "rt/unbounded.hpp"
#include "sync/fork_lock.hpp"

namespace qv::observability {

namespace asio = boost::asio;

enum class CallbackPhase : std::uint8_t { Start, End, Failure };

struct CallbackEvent {
  CallbackPhase phase = CallbackPhase::Start;
  std::string model;
  std::optional<std::string> error;       // Failure only
  std::optional<core::TokenUsage> usage;  // End only
  std::uint64_t ts_ms = 0;                // wall clock, ms since the epoch
};

class CallbackSubscriber {
 public:
  virtual ~CallbackSubscriber() = default;
  // The batch is valid until the returned work completes.
  virtual asio::awaitable<void> on_events(std::span<const CallbackEvent> batch) = 0;
};
using CallbackSubscriberPtr = std::shared_ptr<CallbackSubscriber>;

// Read at every delivery, so a subscriber added later gets later batches.
struct SubscriberList {
  sync::Mutex mu;
  std::vector<CallbackSubscriberPtr> items;
};

struct CallbackDispatcher {
  std::size_t max_batch = 256;
  rt::Clock::duration flush_interval = std::chrono::milliseconds(16);
  std::shared_ptr<SubscriberList> subscribers = std::make_shared<SubscriberList>();

  // Appends at the end; no duplicate check.
  void subscribe(CallbackSubscriberPtr subscriber) const;
};

using EventSender = rt::UnboundedSender<CallbackEvent>;

// Completes at the next flush tick. Cancelling a wait must lose no tick.
using TickSource = std::function<asio::awaitable<void>()>;

// Ticks every `period` from now; the first one is due at once.
TickSource periodic_ticks(rt::Clock::duration period);

// The dispatcher loop; ends once every sender is gone and the last batch is
// delivered.
asio::awaitable<void> run_callback_dispatcher(rt::UnboundedReceiver<CallbackEvent> events,
                                              std::shared_ptr<SubscriberList> subscribers, std::size_t max_batch,
                                              TickSource ticks);

// Creates the channel and starts the dispatcher task, detached, on the
// shared runtime. Returns the sending end.
EventSender instrument_chat_model(CallbackDispatcher dispatcher);

// Wall-clock milliseconds now, 0 before the epoch.
std::uint64_t event_time_ms() noexcept;

inline constexpr const char* kCallbackTraceTarget = "quorvane_observability::callback";

}  // namespace qv::observability
