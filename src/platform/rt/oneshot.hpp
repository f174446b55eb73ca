// One-shot channel: one value from one sender to one receiver.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/wait.hpp"

namespace qv::rt {

namespace detail {
template <class T>
class OneshotState final : public WaitOwner {
 public:
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<Parked> waiter;

  void unlink(Parked& p) override {
    if (waiter.get() == &p) waiter.reset();
  }
  void wake_locked() {
    if (waiter) {
      fire(*waiter);
      waiter.reset();
    }
  }
};
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers `value`. False (value dropped) when the receiver is gone or a
  // value was sent already. The sender is spent afterwards either way.
  bool send(T value) {
    if (!state_) return false;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone || s->sent) {
      s->wake_locked();
      return false;
    }
    s->value.emplace(std::move(value));
    s->sent = true;
    s->wake_locked();
    return true;
  }

  // True when the receiver is gone (a send would be lost).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    s->sender_gone = true;
    s->wake_locked();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nullopt ("closed") when the sender went away without
  // sending or the value was taken already. Throws qv::Error::cancelled()
  // when the wait is cancelled; the value then stays for a later recv.
  asio::awaitable<std::optional<T>> recv() { return recv_on(state_); }

  // The value if it has arrived; nullopt otherwise (check is_closed to tell
  // "not yet" from "never").
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    return take(*state_);
  }

  // True when no value can come any more.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return !state_->value && state_->sender_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  static asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::OneshotState<T>> s) {
    if (!s) co_return std::nullopt;
    auto node = std::make_shared<detail::Parked>();
    co_await detail::park(s, node, [&] {
      if (s->value || s->sender_gone || s->receiver_gone) return true;
      s->waiter = node;
      return false;
    });
    co_return take(*s);
  }
  static std::optional<T> take(detail::OneshotState<T>& s) {
    std::lock_guard lk(s.mu);
    std::optional<T> out = std::move(s.value);
    s.value.reset();
    return out;
  }
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::optional<T> dropped;
    std::lock_guard lk(s->mu);
    s->receiver_gone = true;
    dropped = std::move(s->value);
    s->value.reset();
    s->wake_locked();  // a wait still running on it ends
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace qv::rt
