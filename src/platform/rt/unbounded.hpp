// Unbounded multi-producer, single-consumer channel. A send never waits: it
// queues the value unless the receiver is gone or closed. A receive yields
// the end once every sender is gone and the queue is drained.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/wait.hpp"

namespace qv::rt {

namespace detail {

template <class T>
class UnboundedState final : public WaitOwner {
 public:
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_closed = false;
  std::shared_ptr<Parked> recv_waiter;

  void unlink(Parked& p) override {
    if (recv_waiter.get() == &p) recv_waiter.reset();
  }
  void wake_receiver() {
    if (recv_waiter) {
      fire(*recv_waiter);
      recv_waiter.reset();
    }
  }
  bool ended() const { return queue.empty() && (senders == 0 || receiver_closed); }
};

}  // namespace detail

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

// A sending end; copies are further senders of the same channel.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lk(state_->mu);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~UnboundedSender() { drop(); }

  // Queues `value` and returns at once. False (value dropped) when the
  // receiver is gone or closed.
  bool send(T value) const {
    if (!state_) return false;
    std::lock_guard lk(state_->mu);
    if (state_->receiver_closed) return false;
    state_->queue.push_back(std::move(value));
    state_->wake_receiver();
    return true;
  }

  // True when the receiver is gone or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->receiver_closed;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    if (--s->senders == 0) s->wake_receiver();
  }
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

// The one receiving end. Dropping it makes every later send fail and drops
// what is queued.
template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver() = default;
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { drop(); }

  // The next value; nullopt once every sender is gone (or the receiver was
  // closed) and the queue is drained. Throws qv::Error::cancelled() when the
  // wait is cancelled; nothing queued is lost then.
  asio::awaitable<std::optional<T>> recv() { return recv_on(state_); }

  // The next value when one is queued.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mu);
    return pop_locked(*state_);
  }

  // Moves up to `max` queued values onto the end of `out` without waiting;
  // returns how many were moved.
  template <class Container>
  std::size_t drain_into(Container& out, std::size_t max) {
    if (!state_) return 0;
    std::lock_guard lk(state_->mu);
    std::size_t n = 0;
    while (n < max && !state_->queue.empty()) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
      ++n;
    }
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
    return state_->ended();
  }

  // Stops accepting values: later sends fail; what is queued can still be
  // received.
  void close() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    state_->receiver_closed = true;
    state_->wake_receiver();
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
  explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : state_(std::move(s)) {}

  static asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::UnboundedState<T>> s) {
    if (!s) co_return std::nullopt;
    for (;;) {
      std::optional<T> got;
      bool end = false;
      auto node = std::make_shared<detail::Parked>();
      auto arm = [&] {
        got = pop_locked(*s);
        if (got) return true;
        if (s->ended()) {
          end = true;
          return true;
        }
        s->recv_waiter = node;
        return false;
      };
      co_await detail::park(s, node, arm);
      if (got) co_return got;
      if (end) co_return std::nullopt;
    }
  }

  static std::optional<T> pop_locked(detail::UnboundedState<T>& s) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    return v;
  }
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::deque<T> dropped;
    std::lock_guard lk(s->mu);
    s->receiver_closed = true;
    s->wake_receiver();  // a wait still running on it ends
    dropped.swap(s->queue);
  }
  std::shared_ptr<detail::UnboundedState<T>> state_;
};

// A channel without a bound on what it queues.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace qv::rt
