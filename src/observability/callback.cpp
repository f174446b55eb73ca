#include "observability/callback.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"
#include "trace/trace.hpp"

namespace qv::observability {

namespace {

asio::awaitable<void> deliver(std::vector<CallbackEvent>& buffer, const std::shared_ptr<SubscriberList>& list) {
  std::vector<CallbackSubscriberPtr> subscribers;
  {
    std::lock_guard lk(list->mu);
    subscribers = list->items;
  }
  std::vector<CallbackEvent> batch;
  batch.swap(buffer);
  buffer.reserve(batch.capacity());
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    auto& s = subscribers[i];
    // Each subscriber reads its own copy, so none sees another's leftovers;
    // the last one can have the batch itself.
    std::vector<CallbackEvent> copy;
    if (i + 1 < subscribers.size()) copy = batch;
    const std::vector<CallbackEvent>& view = i + 1 < subscribers.size() ? copy : batch;
    bool failed = false;
    try {
      auto work = s->on_events(std::span<const CallbackEvent>(view));
      co_await std::move(work);
    } catch (...) {
      failed = true;
    }
    if (failed) {
      trace::event(trace::Level::Warn, kCallbackTraceTarget, "callback panicked \xe2\x80\x94 dropping events for that subscriber",
                   {{"e", "Any { .. }"}});
    }
  }
}


}  // namespace

void CallbackDispatcher::subscribe(CallbackSubscriberPtr subscriber) const {
  std::lock_guard lk(subscribers->mu);
  subscribers->items.push_back(std::move(subscriber));
}

TickSource periodic_ticks(rt::Clock::duration period) {
  auto next = std::make_shared<rt::Clock::time_point>(rt::now());
  return [next, period]() -> asio::awaitable<void> {
    co_await rt::sleep_until(*next);
    // Ticks missed during a long delivery collapse into one.
    const auto now = rt::now();
    do {
      *next += period;
    } while (*next <= now);
  };
}

asio::awaitable<void> run_callback_dispatcher(rt::UnboundedReceiver<CallbackEvent> events,
                                              std::shared_ptr<SubscriberList> subscribers, std::size_t max_batch,
                                              TickSource ticks) {
  if (max_batch == 0) max_batch = 1;
  std::vector<CallbackEvent> buffer;
  buffer.reserve(max_batch);
  auto take_more = [&] {
    if (buffer.size() < max_batch) events.drain_into(buffer, max_batch - buffer.size());
  };
  for (;;) {
    std::optional<CallbackEvent> ev = events.try_recv();
    if (!ev) {
      if (buffer.empty()) {
        // Nothing buffered: a tick would deliver nothing, so wait for events alone.
        ev = co_await events.recv();
      } else {
        // Under load more events are on their way: one turn of the executor
        // is far cheaper than racing the timer.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ev = events.try_recv();
      }
      if (!ev && !buffer.empty()) {
        auto got = std::make_shared<std::optional<CallbackEvent>>();
        auto recv_one = [](rt::UnboundedReceiver<CallbackEvent>* rx,
                           std::shared_ptr<std::optional<CallbackEvent>> slot) -> asio::awaitable<void> {
          *slot = co_await rx->recv();
        }(&events, got);
        auto tick = ticks();
        auto raced = co_await rt::race(std::move(recv_one), std::move(tick));
        if (raced.index == 1 && !*got) {
          co_await deliver(buffer, subscribers);
          continue;
        }
        ev = std::move(*got);
      }
      if (!ev) break;
    }
    buffer.push_back(std::move(*ev));
    take_more();
    if (buffer.size() >= max_batch) co_await deliver(buffer, subscribers);
  }
  if (!buffer.empty()) co_await deliver(buffer, subscribers);
}

EventSender instrument_chat_model(CallbackDispatcher dispatcher) {
  auto [tx, rx] = rt::unbounded_channel<CallbackEvent>();
  auto task = run_callback_dispatcher(std::move(rx), dispatcher.subscribers, dispatcher.max_batch,
                                      periodic_ticks(dispatcher.flush_interval));
  rt::spawn(std::move(task));
  return std::move(tx);
}

std::uint64_t event_time_ms() noexcept { return rt::now_unix_ms(); }

}  // namespace qv::observability
