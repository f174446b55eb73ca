// Bounded multi-producer, single-consumer channel. A send waits for room and
// fails once the receiver is gone or closed; a receive yields the end once
// every sender is gone and the queue is drained.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/wait.hpp"

namespace qv::rt {

enum class SendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelSendNode final : Parked {
  std::optional<T> value;
  bool accepted = false;
};

template <class T>
class ChannelState final : public WaitOwner {
 public:
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_closed = false;
  std::deque<std::shared_ptr<ChannelSendNode<T>>> send_waiters;
  std::shared_ptr<Parked> recv_waiter;

  void unlink(Parked& p) override {
    if (recv_waiter.get() == &p) {
      recv_waiter.reset();
      return;
    }
    auto it = std::find_if(send_waiters.begin(), send_waiters.end(), [&](auto& n) { return n.get() == &p; });
    if (it != send_waiters.end()) send_waiters.erase(it);
  }
  void wake_receiver() {
    if (recv_waiter) {
      fire(*recv_waiter);
      recv_waiter.reset();
    }
  }
  // Moves waiting senders' values into freed room, in arrival order.
  void admit_waiting_senders() {
    while (!send_waiters.empty() && queue.size() < capacity) {
      auto n = std::move(send_waiters.front());
      send_waiters.pop_front();
      queue.push_back(std::move(*n->value));
      n->value.reset();
      n->accepted = true;
      fire(*n);
    }
  }
  // The receiver closed or went away: fail every waiting sender.
  void fail_senders() {
    for (auto& n : send_waiters) fire(*n);
    send_waiters.clear();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// A sending end; copies are further senders of the same channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lk(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room, then queues `value`. False (value dropped) when the
  // receiver is gone or closed. Throws qv::Error::cancelled() when the wait
  // is cancelled (the value is then not sent).
  asio::awaitable<bool> send(T value) const { return send_on(state_, std::move(value)); }

  // Queues `value` when there is room now. Moves from `value` only when the
  // result is Sent.
  SendStatus try_send(T&& value) const {
    if (!state_) return SendStatus::Closed;
    std::lock_guard lk(state_->mu);
    if (state_->receiver_closed) return SendStatus::Closed;
    if (!state_->send_waiters.empty() || state_->queue.size() >= state_->capacity) return SendStatus::Full;
    state_->queue.push_back(std::move(value));
    state_->wake_receiver();
    return SendStatus::Sent;
  }

  // True when the receiver is gone or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->receiver_closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static asio::awaitable<bool> send_on(std::shared_ptr<detail::ChannelState<T>> s, T value) {
    if (!s) co_return false;
    {
      std::lock_guard lk(s->mu);
      if (s->receiver_closed) co_return false;
      if (s->send_waiters.empty() && s->queue.size() < s->capacity) {
        s->queue.push_back(std::move(value));
        s->wake_receiver();
        co_return true;
      }
    }
    auto node = std::make_shared<detail::ChannelSendNode<T>>();
    node->value.emplace(std::move(value));
    co_await detail::park(s, node, [&] {
      if (s->receiver_closed) return true;
      if (s->send_waiters.empty() && s->queue.size() < s->capacity) {
        s->queue.push_back(std::move(*node->value));
        node->value.reset();
        node->accepted = true;
        s->wake_receiver();
        return true;
      }
      s->send_waiters.push_back(node);
      return false;
    });
    co_return node->accepted;
  }

  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    if (--s->senders == 0) s->wake_receiver();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Dropping it makes every send fail and drops what is
// queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone (or the receiver was
  // closed) and the queue is drained. Throws qv::Error::cancelled() when the
  // wait is cancelled; nothing queued is lost then.
  asio::awaitable<std::optional<T>> recv() { return recv_on(state_); }

  // The next value when one is queued.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    return pop(*state_);
  }

  // Moves up to `max` queued values onto the end of `out` without waiting;
  // returns how many were moved.
  template <class Container>
  std::size_t drain_into(Container& out, std::size_t max) {
    if (!state_) return 0;
    std::lock_guard lk(state_->mu);
    std::size_t n = 0;
    for (; n < max && !state_->queue.empty(); ++n) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    state_->admit_waiting_senders();
    return n;
  }

  // Number of values queued now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lk(state_->mu);
    return state_->queue.size();
  }

  // True when no value can come any more (ended and drained).
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->queue.empty() && (state_->senders == 0 || state_->receiver_closed);
  }

  // Stops accepting values: waiting and later sends fail; what is queued can
  // still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    state_->receiver_closed = true;
    state_->fail_senders();
    state_->wake_receiver();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> s) {
    if (!s) co_return std::nullopt;
    for (;;) {
      if (auto v = pop(*s)) co_return v;
      if (ended(*s)) co_return std::nullopt;
      auto node = std::make_shared<detail::Parked>();
      co_await detail::park(s, node, [&] {
        if (!s->queue.empty() || s->senders == 0 || s->receiver_closed) return true;
        s->recv_waiter = node;
        return false;
      });
    }
  }

  static std::optional<T> pop(detail::ChannelState<T>& s) {
    std::lock_guard lk(s.mu);
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    s.admit_waiting_senders();
    return v;
  }
  static bool ended(detail::ChannelState<T>& s) {
    std::lock_guard lk(s.mu);
    return s.queue.empty() && (s.senders == 0 || s.receiver_closed);
  }
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::deque<T> dropped;
    std::lock_guard lk(s->mu);
    s->receiver_closed = true;
    s->fail_senders();
    s->wake_receiver();  // a wait still running on it ends
    dropped.swap(s->queue);
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` queued values (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qv::rt
