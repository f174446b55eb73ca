// Unbounded multi-producer, single-consumer channel: the bounded channel with
// no practical bound, so a send never waits. It queues the value unless the
// receiver is gone or closed; a receive yields the end once every sender is
// gone and the queue is drained.
#pragma once

#include <limits>
#include <utility>

#include "rt/channel.hpp"

namespace qv::rt {

template <class T>
using UnboundedReceiver = Receiver<T>;

// A sending end; copies are further senders of the same channel.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  explicit UnboundedSender(Sender<T> inner) : inner_(std::move(inner)) {}

  // Queues `value` and returns at once. False (value dropped) when the
  // receiver is gone or closed.
  bool send(T value) const { return inner_.try_send(std::move(value)) == SendStatus::Sent; }

  // True when the receiver is gone or closed.
  bool is_closed() const { return inner_.is_closed(); }

 private:
  Sender<T> inner_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto [tx, rx] = channel<T>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace qv::rt
