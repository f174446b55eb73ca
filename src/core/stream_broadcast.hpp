// One chat stream read by many subscribers: a forwarder task reads the
// source once and writes each event into a ring that every subscriber reads
// at its own pace; a subscriber that falls behind the ring is told how many
// events it lost. Sending never waits, so no subscriber slows the source.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/model.hpp"
#include "rt/broadcast.hpp"

namespace qv::core {

// An event of the source, or the display text of an error it yielded.
using BroadcastEvent = std::variant<ChatStreamEvent, std::string>;
// Made once and shared: every subscriber's read takes the pointer, not a
// copy of the event.
using BroadcastItem = std::shared_ptr<const BroadcastEvent>;

class StreamBroadcast {
 public:
  // Reads nothing and starts nothing; the ring holds max(capacity, 1)
  // events, rounded up to a power of two.
  StreamBroadcast(ChatStreamPtr source, std::uint64_t capacity);

  // A receiver registered now, seeing events sent from now on; none once the
  // broadcast is over. The first call starts the forwarder on the runtime.
  std::optional<rt::BroadcastReceiver<BroadcastItem>> subscribe();
  // Live receivers; 0 once the broadcast is over.
  std::size_t receiver_count() const;

 private:
  struct SenderCell {
    mutable std::mutex mu;
    std::optional<rt::BroadcastSender<BroadcastItem>> sender;
  };
  struct SourceCell {
    std::mutex mu;
    ChatStreamPtr source;
  };
  static asio::awaitable<void> forward(ChatStreamPtr source, rt::BroadcastSender<BroadcastItem> tx,
                                       std::shared_ptr<SenderCell> cell);

  std::shared_ptr<SenderCell> sender_;
  std::shared_ptr<SourceCell> source_;
};

}  // namespace qv::core
