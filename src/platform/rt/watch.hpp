// Latest-value channel: one current value, overwritten by the sender and
// read on demand by any number of receivers. Every stored write advances a
// version; a receiver remembers the last version it saw, so any number of
// writes between two waits is reported by one change and nothing queues up.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "rt/wait.hpp"

namespace qv::rt {

namespace detail {

template <class T>
class WatchState final : public WaitOwner {
 public:
  explicit WatchState(T v) : value(std::move(v)) {}

  // The value has its own reader-writer lock so that readers never wait
  // behind the bookkeeping below.
  mutable std::shared_mutex value_mu;
  T value;
  // version << 1 | closed, so one load gives both. Written under `mu`.
  std::atomic<std::uint64_t> state{0};
  // Guarded by `mu`.
  std::size_t senders = 1;
  std::uint64_t receivers = 1;
  std::vector<std::shared_ptr<Parked>> waiters;

  void unlink(Parked& p) override {
    auto it = std::find_if(waiters.begin(), waiters.end(), [&](auto& n) { return n.get() == &p; });
    if (it != waiters.end()) waiters.erase(it);
  }
  void wake_all() {
    for (auto& w : waiters) fire(*w);
    waiters.clear();
  }
  std::uint64_t version() const { return state.load(std::memory_order_acquire) >> 1; }
  T copy() const {
    std::shared_lock lk(value_mu);
    return value;
  }
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// One receiving side; copies are further receivers that start from the same
// last-seen version.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : state_(o.state_) {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
    seen_ = std::make_shared<std::uint64_t>(*o.seen_);
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() { drop(); }

  // A copy of the current value; marks nothing as seen.
  T get() const { return state_->copy(); }

  // Calls `f(const T&)` under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(state_->value_mu);
    return std::forward<F>(f)(static_cast<const T&>(state_->value));
  }

  // True when a write was stored that this receiver has not seen yet.
  bool has_changed() const { return state_ && state_->version() != *seen_; }

  // Marks the current version as seen.
  void mark_seen() {
    if (state_) *seen_ = state_->version();
  }

  // Waits for a stored write not seen yet, marks it seen and returns true;
  // returns false once the sender is gone and every write was seen. A write
  // made before the call and not yet seen returns at once. Throws
  // qv::Error::cancelled() when the wait is cancelled (nothing is marked).
  // The wait keeps what it needs alive, so the receiver may be moved
  // meanwhile; wait on one receiver from one place at a time.
  asio::awaitable<bool> changed() { return changed_on(state_, seen_); }

  // True once the sender side is gone.
  bool is_closed() const { return !state_ || (state_->state.load(std::memory_order_acquire) & 1u) != 0; }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(std::make_shared<std::uint64_t>(seen)) {}

  static asio::awaitable<bool> changed_on(std::shared_ptr<detail::WatchState<T>> s,
                                          std::shared_ptr<std::uint64_t> seen) {
    if (!s) co_return false;
    for (;;) {
      std::optional<bool> result;
      auto node = std::make_shared<detail::Parked>();
      // Registering and checking under one lock: a write landing after the
      // check finds the node queued and wakes it.
      auto arm = [&] {
        const std::uint64_t st = s->state.load(std::memory_order_acquire);
        if ((st >> 1) != *seen) {
          *seen = st >> 1;
          result = true;
          return true;
        }
        if (st & 1u) {
          result = false;
          return true;
        }
        s->waiters.push_back(node);
        return false;
      };
      co_await detail::park(s, node, arm);
      if (result) co_return *result;
    }
  }

  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    --s->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<std::uint64_t> seen_;  // last-seen version
};

// The producer side; copies are further senders. The channel closes, waking
// every waiting receiver, when the last sender is gone.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(const WatchSender& o) : state_(o.state_) {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() { drop(); }

  // Stores `value`, advances the version and wakes every waiting receiver.
  // Refused (false, value dropped, nothing changes) when no receiver is
  // alive. Storing a value equal to the current one still counts as a change.
  bool send(T value) const { return store(std::move(value), false); }

  // Stores `value` like send, also when no receiver is alive, so that a
  // receiver made later reads it.
  void replace(T value) const { store(std::move(value), true); }

  // A copy of the current value.
  T get() const { return state_->copy(); }

  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(state_->value_mu);
    return std::forward<F>(f)(static_cast<const T&>(state_->value));
  }

  // A new receiver for which the current version counts as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version());
  }

  std::uint64_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lk(state_->mu);
    return state_->receivers;
  }

  // The number of stored writes so far.
  std::uint64_t version() const { return state_ ? state_->version() : 0; }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  bool store(T value, bool always) const {
    if (!state_) return false;
    std::optional<T> replaced;  // dropped after the locks are released
    std::lock_guard lk(state_->mu);
    if (!always && state_->receivers == 0) return false;
    {
      std::unique_lock w(state_->value_mu);
      replaced.emplace(std::move(state_->value));
      state_->value = std::move(value);
    }
    state_->state.fetch_add(2, std::memory_order_acq_rel);
    state_->wake_all();
    return true;
  }

  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    if (--s->senders == 0) {
      s->state.fetch_or(1, std::memory_order_acq_rel);
      s->wake_all();
    }
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A channel holding `initial` at version 0, with one sender and one receiver
// for which that version counts as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace qv::rt
