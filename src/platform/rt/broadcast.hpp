// Broadcast channel: a ring of R slots (R the smallest power of two not
// below max(capacity, 1)) written by any number of senders and read by any
// number of receivers, each at its own position. Sending never waits; a
// receiver that falls more than R items behind is told how many it lost.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <optional>
#include <utility>
#include <vector>

#include "rt/wait.hpp"

namespace qv::rt {

template <class T>
struct BroadcastRecv {
  enum class Kind { Item, Lagged, Closed };
  Kind kind = Kind::Closed;
  std::optional<T> item;      // Kind::Item
  std::uint64_t pos = 0;      // Kind::Item: its place in the sending order, from 0
  std::uint64_t skipped = 0;  // Kind::Lagged: items lost

  bool is_item() const noexcept { return kind == Kind::Item; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
};

namespace detail {

// Ring size for a requested capacity; throws qv::InternalFault from 2^63 up.
std::size_t broadcast_ring_size(std::uint64_t capacity);
[[noreturn]] void broadcast_ring_alloc_failed(std::size_t ring);

template <class T>
class BroadcastState final : public WaitOwner {
 public:
  struct Slot {
    std::uint64_t pos = std::numeric_limits<std::uint64_t>::max();  // none yet
    std::optional<T> item;
  };

  explicit BroadcastState(std::size_t ring) : slots(ring), mask(ring - 1) {}

  std::vector<Slot> slots;
  std::uint64_t mask;
  // Position of the next item sent; written under the lock, read without
  // it by next_held().
  std::atomic<std::uint64_t> next{0};
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Parked>> waiters;

  void unlink(Parked& p) override {
    auto it = std::find_if(waiters.begin(), waiters.end(), [&](auto& n) { return n.get() == &p; });
    if (it != waiters.end()) waiters.erase(it);
  }
  void wake_all() {
    for (auto& w : waiters) fire(*w);
    waiters.clear();
  }
  // One read attempt at position q (lock held). nullopt: nothing yet.
  std::optional<BroadcastRecv<T>> read(std::uint64_t& q) {
    BroadcastRecv<T> r;
    Slot& s = slots[q & mask];
    if (s.pos == q) {
      r.kind = BroadcastRecv<T>::Kind::Item;
      r.item = s.item;
      r.pos = q++;
      return r;
    }
    const std::uint64_t sent = next.load(std::memory_order_relaxed);
    if (q >= sent) {
      if (closed) return r;  // Kind::Closed
      return std::nullopt;
    }
    // Overtaken: continue from the oldest item still held.
    const std::uint64_t oldest = sent - slots.size();
    r.kind = BroadcastRecv<T>::Kind::Lagged;
    r.skipped = oldest - q;
    q = oldest;
    return r;
  }
};

template <class T>
std::shared_ptr<BroadcastState<T>> make_broadcast_state(std::uint64_t capacity) {
  const std::size_t ring = broadcast_ring_size(capacity);
  try {
    return std::make_shared<BroadcastState<T>>(ring);
  } catch (const std::bad_alloc&) {
    broadcast_ring_alloc_failed(ring);
  } catch (const std::length_error&) {
    broadcast_ring_alloc_failed(ring);
  }
}

}  // namespace detail

template <class T>
class BroadcastSender;

// One subscriber's reading end.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
      cursor_ = std::move(o.cursor_);
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next item (a copy), a lag report, or the end once the channel is
  // closed and everything still held for this receiver has been read.
  // Throws qv::Error::cancelled() when the wait is cancelled.
  // The wait keeps what it needs alive: the receiver may be moved meanwhile,
  // but it is one reader, so wait on it from one place at a time.
  asio::awaitable<BroadcastRecv<T>> recv() { return recv_on(state_, cursor_); }

  // A read without waiting; nullopt when nothing new has been sent yet.
  std::optional<BroadcastRecv<T>> try_recv() {
    if (!state_) return BroadcastRecv<T>{};
    std::lock_guard lk(state_->mu);
    return state_->read(*cursor_);
  }

  // The position of the next item when it has been sent and is still in
  // the ring, seen without locking or copying it: a reader that keeps its
  // own copies of what it was sent (by position) takes it from there and
  // calls skip(). Nullopt: read with try_recv() or recv() (nothing yet, a
  // lag, the end).
  std::optional<std::uint64_t> next_held() const noexcept {
    if (!state_) return std::nullopt;
    const std::uint64_t q = *cursor_;
    const std::uint64_t sent = state_->next.load(std::memory_order_acquire);
    if (q >= sent || sent - q > state_->slots.size()) return std::nullopt;
    return q;
  }
  // Moves past the item next_held() just gave.
  void skip() noexcept { ++*cursor_; }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos)
      : state_(std::move(s)), cursor_(std::make_shared<std::uint64_t>(pos)) {}

  static asio::awaitable<BroadcastRecv<T>> recv_on(std::shared_ptr<detail::BroadcastState<T>> s,
                                                    std::shared_ptr<std::uint64_t> cursor) {
    if (!s) co_return BroadcastRecv<T>{};
    for (;;) {
      std::optional<BroadcastRecv<T>> got;
      auto node = std::make_shared<detail::Parked>();
      co_await detail::park(s, node, [&] {
        got = s->read(*cursor);
        if (got) return true;
        s->waiters.push_back(node);
        return false;
      });
      if (got) co_return std::move(*got);
    }
  }

  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    --s->receivers;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<std::uint64_t> cursor_;  // next position to read
};

// A sending end; copies are further senders. The channel closes when the
// last sender is gone.
template <class T>
class BroadcastSender {
 public:
  // Throws qv::InternalFault for capacities from 2^63 up or when the ring
  // cannot be allocated.
  explicit BroadcastSender(std::uint64_t capacity)
      : state_(detail::make_broadcast_state<T>(capacity)) {}
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lk(state_->mu);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Writes `value` into the ring for every live receiver and returns their
  // number; with none the value is dropped and 0 returned. Never waits.
  std::size_t send(T value) const {
    if (!state_) return 0;
    std::optional<T> old;
    std::lock_guard lk(state_->mu);
    if (state_->receivers == 0) return 0;
    const std::uint64_t pos = state_->next.load(std::memory_order_relaxed);
    auto& slot = state_->slots[pos & state_->mask];
    old = std::move(slot.item);
    slot.item.emplace(std::move(value));
    slot.pos = pos;
    state_->next.store(pos + 1, std::memory_order_release);
    state_->wake_all();
    return state_->receivers;
  }

  // A new receiver that sees only items sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next.load(std::memory_order_relaxed));
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lk(state_->mu);
    return state_->receivers;
  }

  // Number of slots in the ring.
  std::size_t ring_size() const { return state_ ? state_->slots.size() : 0; }

 private:
  void drop() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lk(s->mu);
    if (--s->senders == 0) {
      s->closed = true;
      s->wake_all();
    }
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace qv::rt
