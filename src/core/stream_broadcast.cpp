#include "core/stream_broadcast.hpp"

#include "core/error.hpp"
#include "rt/runtime.hpp"

namespace qv::core {

StreamBroadcast::StreamBroadcast(ChatStreamPtr source, std::uint64_t capacity)
    : sender_(std::make_shared<SenderCell>()), source_(std::make_shared<SourceCell>()) {
  sender_->sender.emplace(capacity);
  source_->source = std::move(source);
}

std::optional<rt::BroadcastReceiver<BroadcastItem>> StreamBroadcast::subscribe() {
  std::optional<rt::BroadcastReceiver<BroadcastItem>> rx;
  {
    std::lock_guard lk(sender_->mu);
    if (!sender_->sender) return std::nullopt;
    rx.emplace(sender_->sender->subscribe());
  }
  // Registered before the forwarder starts: the first subscriber sees every event.
  std::lock_guard lk(source_->mu);
  if (source_->source) {
    std::optional<rt::BroadcastSender<BroadcastItem>> tx;
    {
      std::lock_guard slk(sender_->mu);
      if (!sender_->sender) throw InternalFault("sender present at construction");
      tx.emplace(*sender_->sender);
    }
    rt::spawn(forward(std::move(source_->source), std::move(*tx), sender_));
  }
  return rx;
}

std::size_t StreamBroadcast::receiver_count() const {
  std::lock_guard lk(sender_->mu);
  return sender_->sender ? sender_->sender->receiver_count() : 0;
}

asio::awaitable<void> StreamBroadcast::forward(ChatStreamPtr source, rt::BroadcastSender<BroadcastItem> tx,
                                               std::shared_ptr<SenderCell> cell) {
  for (;;) {
    BroadcastItem item;
    try {
      auto step = source->next();
      std::optional<ChatStreamEvent> event = co_await std::move(step);
      if (!event) break;
      item = std::make_shared<const BroadcastEvent>(std::in_place_index<0>, std::move(*event));
    } catch (const Error& e) {
      // An error item does not end the stream.
      item = std::make_shared<const BroadcastEvent>(std::in_place_index<1>, e.display());
    }
    tx.send(std::move(item));
  }
  // Both sending ends go, so every receiver ends after what it still holds.
  std::optional<rt::BroadcastSender<BroadcastItem>> stored;
  {
    std::lock_guard lk(cell->mu);
    stored = std::move(cell->sender);
    cell->sender.reset();
  }
}

}  // namespace qv::core
