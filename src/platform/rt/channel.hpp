// Bounded multi-producer, single-consumer channel. A send waits for room and
// fails once the receiver is gone or closed; a receive yields the end once
// every sender is gone and the queue is drained. A channel without a bound
// queues lock-free, so senders on many threads do not meet on the lock: they
// take it only to wake a parked receiver (or past a huge backlog).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/block_pool.hpp"
#include "rt/fence.hpp"
#include "rt/wait.hpp"

namespace qv::rt {

enum class SendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelSendNode final : Parked {
  std::optional<T> value;
  bool accepted = false;
};

// Many pushers, one popper, no lock. A pusher claims a position; the
// position's segment (kSegment slots) sits in a directory of kSegments
// entries, so it is found without walking and without any pointer a pusher
// could keep past its segment's life: a segment goes only once the popper
// has taken every value in it, which needs every pusher of it done. A
// segment is taken from the pool once per kSegment values and given back
// once emptied. A push in progress looks empty to the popper until it lands.
template <class T>
class MpscSegments {
 public:
  static constexpr std::uint64_t kSegment = 256;
  static constexpr std::uint64_t kSegments = 4096;
  // Values held at most before pushes are refused: half the directory, so
  // pushers racing past the check can never reach a segment still in use.
  static constexpr std::uint64_t kMaxHeld = kSegment * kSegments / 2;
  // Set in the claim counter by the popper's end: a claim that finds it
  // was made after the end and is refused, so no value lands unseen.
  static constexpr std::uint64_t kSealed = std::uint64_t{1} << 63;

  MpscSegments() : dir_(new std::atomic<Segment*>[kSegments]) {
    static_assert(alignof(MpscSegments) == 64);
    for (std::uint64_t i = 0; i < kSegments; ++i) dir_[i].store(nullptr, std::memory_order_relaxed);
  }
  ~MpscSegments() {
    // No pusher is left: every claimed slot holds its value.
    while (pop_with([](T&&) {})) {
    }
    for (std::uint64_t i = 0; i < kSegments; ++i)
      if (Segment* seg = dir_[i].load(std::memory_order_relaxed)) pool_.release(seg);
  }
  MpscSegments(const MpscSegments&) = delete;
  MpscSegments& operator=(const MpscSegments&) = delete;

  // Any thread. Moves from `value` and returns true, or returns false when
  // kMaxHeld values wait already.
  bool try_push(T& value) noexcept {
    if (write_.load(std::memory_order_relaxed) - taken_.load(std::memory_order_relaxed) >= kMaxHeld) return false;
    const std::uint64_t pos = write_.fetch_add(1, std::memory_order_acq_rel);
    if (pos & kSealed) return false;
    Segment* seg = segment_for(pos);
    Slot& s = seg->slots[pos % kSegment];
    ::new (static_cast<void*>(s.cell)) T(std::move(value));
    // The caller's light_fence pairs this with the receiver's parked mark.
    s.full.store(true, std::memory_order_release);
    // The first pusher of a segment puts the next one in place, so that the
    // pushers arriving there find it instead of each taking one from the
    // pool and all but one handing it back.
    if (pos % kSegment == 0) prepare(pos + kSegment);
    return true;
  }

  // The popper only, below.
  bool has_item() const noexcept {
    const Segment* seg = installed(read_);
    return seg && seg->slots[read_ % kSegment].full.load(std::memory_order_seq_cst);
  }
  // No position claimed beyond what was taken.
  bool idle() const noexcept { return write_.load(std::memory_order_seq_cst) == read_; }
  // Ends the pushing when no claim is outstanding: true once sealed. A
  // claim made first fails this; its value is then still to be taken.
  bool seal() noexcept {
    std::uint64_t expected = read_;
    return write_.compare_exchange_strong(expected, read_ | kSealed, std::memory_order_acq_rel) ||
           (expected & kSealed) != 0;
  }
  std::optional<T> pop() {
    std::optional<T> out;
    pop_with([&](T&& v) { out.emplace(std::move(v)); });
    return out;
  }
  // Hands the next value to `take` (moved from once); false when none is there.
  template <class F>
  bool pop_with(F&& take) {
    Segment* seg = installed(read_);
    if (!seg) return false;
    Slot& s = seg->slots[read_ % kSegment];
    if (!s.full.load(std::memory_order_acquire)) return false;
    T* v = std::launder(reinterpret_cast<T*>(s.cell));
    take(std::move(*v));
    v->~T();
    s.full.store(false, std::memory_order_relaxed);
    ++read_;
    if (read_ % kSegment == 0) {
      // Every value of the segment is taken, so every pusher of it is done.
      dir_[(read_ / kSegment - 1) % kSegments].store(nullptr, std::memory_order_release);
      taken_.store(read_, std::memory_order_relaxed);
      pool_.release(seg);
    }
    return true;
  }
  std::size_t count() const noexcept {
    std::size_t n = 0;
    for (std::uint64_t pos = read_;; ++pos, ++n) {
      const Segment* seg = installed(pos);
      if (!seg || !seg->slots[pos % kSegment].full.load(std::memory_order_acquire)) break;
    }
    return n;
  }

 private:
  // A slot of a large value starts a cache line, so that pushers on
  // different cores filling neighbouring slots do not write one line.
  struct alignas(std::max(sizeof(T) >= 48 ? std::size_t{64} : alignof(std::atomic<bool>), alignof(T))) Slot {
    std::atomic<bool> full{false};
    alignas(T) unsigned char cell[sizeof(T)];
  };
  struct Segment {
    std::uint64_t start = 0;  // position of slot 0
    Slot slots[kSegment];
  };

  // The segment of `pos` when it is in the directory.
  const Segment* installed(std::uint64_t pos) const noexcept {
    const Segment* seg = dir_[(pos / kSegment) % kSegments].load(std::memory_order_acquire);
    return seg && seg->start == pos - pos % kSegment ? seg : nullptr;
  }
  Segment* installed(std::uint64_t pos) noexcept {
    return const_cast<Segment*>(static_cast<const MpscSegments*>(this)->installed(pos));
  }
  // The segment of a claimed position, put into the directory by the first
  // of its pushers to come (or ahead, by `prepare`). Its entry is free: the
  // segment a lap before was emptied, as at most kMaxHeld values (plus
  // racing claims) are held.
  Segment* segment_for(std::uint64_t pos) noexcept {
    std::atomic<Segment*>& entry = dir_[(pos / kSegment) % kSegments];
    const std::uint64_t start = pos - pos % kSegment;
    Segment* seg = entry.load(std::memory_order_acquire);
    if (seg && seg->start == start) return seg;
    return install(entry, start);
  }
  void prepare(std::uint64_t start) noexcept {
    std::atomic<Segment*>& entry = dir_[(start / kSegment) % kSegments];
    if (!entry.load(std::memory_order_acquire)) install(entry, start);
  }
  // The segment in `entry` once the first of the racing pushers put its own.
  Segment* install(std::atomic<Segment*>& entry, std::uint64_t start) noexcept {
    Segment* fresh = pool_.acquire();  // out of memory ends the process
    fresh->start = start;
    Segment* expected = nullptr;
    if (entry.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
      return fresh;
    pool_.release(fresh);
    return expected;
  }

  // Pushers' line, the popper's line and the rarely written rest apart, so
  // neither side's writes evict what the other reads on every value.
  alignas(64) std::atomic<std::uint64_t> write_{0};  // the next position to claim
  alignas(64) std::uint64_t read_ = 0;               // popper: the next position to take
  alignas(64) std::atomic<std::uint64_t> taken_{0};  // the popper's position, at segment ends
  BlockPool<Segment> pool_;
  std::unique_ptr<std::atomic<Segment*>[]> dir_;
};

template <class T>
class ChannelState final : public WaitOwner {
 public:
  explicit ChannelState(std::size_t cap)
      : capacity(std::max<std::size_t>(cap, 1)),
        unbounded(cap == std::numeric_limits<std::size_t>::max() && std::is_nothrow_move_constructible_v<T>) {
    if (unbounded) ring = std::make_unique<MpscSegments<T>>();
  }

  std::size_t capacity;
  // No bound (and a move that cannot throw): values go into `ring`, and into
  // `queue` only past its backlog bound or while `queue` still holds any, so
  // each sender's values stay in order.
  const bool unbounded;
  std::deque<T> queue;
  std::unique_ptr<MpscSegments<T>> ring;  // only without a bound
  std::atomic<bool> overflowing{false};  // `queue` holds values of an unbounded channel
  std::size_t senders = 1;
  // Read by lock-free senders; written with `mu` held.
  std::atomic<bool> receiver_closed{false};
  // Set while `recv_waiter` is armed, for senders that skip the lock.
  std::atomic<bool> recv_parked{false};
  std::deque<std::shared_ptr<ChannelSendNode<T>>> send_waiters;
  std::shared_ptr<Parked> recv_waiter;

  void unlink(Parked& p) override {
    if (recv_waiter.get() == &p) {
      recv_waiter.reset();
      recv_parked.store(false, std::memory_order_relaxed);
      return;
    }
    auto it = std::find_if(send_waiters.begin(), send_waiters.end(), [&](auto& n) { return n.get() == &p; });
    if (it != send_waiters.end()) send_waiters.erase(it);
  }
  void wake_receiver() {
    if (recv_waiter) {
      fire(*recv_waiter);
      recv_waiter.reset();
      recv_parked.store(false, std::memory_order_relaxed);
    }
  }
  // The lock-free send: no room check, nothing to wait for.
  bool push_unbounded(T&& value) {
    if (receiver_closed.load(std::memory_order_acquire)) return false;
    if (!overflowing.load(std::memory_order_seq_cst) && ring->try_push(value)) {
      // Either the receiver's last look sees the value or this sees its
      // mark; the receiver, which parks far less often, pays for the order.
      light_fence();
      // Of the senders that see the mark, one takes the lock to wake.
      if (recv_parked.load(std::memory_order_relaxed) && recv_parked.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard lk(mu);
        wake_receiver();
      }
      return true;
    }
    std::lock_guard lk(mu);
    if (receiver_closed) return false;
    queue.push_back(std::move(value));
    overflowing.store(true, std::memory_order_seq_cst);
    wake_receiver();
    return true;
  }
  // Receiver side, `mu` held.
  // Whether nothing can be taken now.
  bool empty() const noexcept {
    if (!unbounded) return queue.empty();
    if (ring->has_item()) return false;
    // A ring slot still being filled comes before anything in `queue`.
    return !ring->idle() || queue.empty();
  }
  // Whether the receiver has had everything it will get. Closed with no
  // bound, the ring is sealed first, so that a send either lands before
  // the end (and is taken) or is refused.
  bool ended() {
    if (!empty()) return false;
    if (senders == 0) return true;
    if (!receiver_closed.load(std::memory_order_relaxed)) return false;
    return !unbounded || ring->seal();
  }
  std::size_t queued() const noexcept { return queue.size() + (unbounded ? ring->count() : 0); }
  std::optional<T> take() {
    if (unbounded) {
      // The ring first: what waits in `queue` came after what the ring holds.
      if (auto v = ring->pop()) return v;
      if (!ring->idle() || queue.empty()) return std::nullopt;
      std::optional<T> v(std::move(queue.front()));
      queue.pop_front();
      if (queue.empty()) overflowing.store(false, std::memory_order_seq_cst);
      return v;
    }
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    admit_waiting_senders();
    return v;
  }
  // With `mu` held: parks `node` as the receiver unless an item or the end is
  // there. The parked mark goes up before the last look, so that a
  // lock-free sender racing it either is seen here or sees the mark.
  bool arm_receiver(const std::shared_ptr<Parked>& node) {
    if (!empty() || senders == 0) return true;
    // Closed: wait only for a claim still being filled.
    if (receiver_closed.load(std::memory_order_relaxed) && (!unbounded || ring->idle())) return true;
    recv_waiter = node;
    if (!unbounded) return false;
    recv_parked.store(true, std::memory_order_relaxed);
    heavy_fence();
    if (empty()) return false;
    recv_waiter.reset();
    recv_parked.store(false, std::memory_order_relaxed);
    return true;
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
    if (state_->unbounded) return state_->push_unbounded(std::move(value)) ? SendStatus::Sent : SendStatus::Closed;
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
    return state_->receiver_closed.load(std::memory_order_acquire);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static asio::awaitable<bool> send_on(std::shared_ptr<detail::ChannelState<T>> s, T value) {
    if (!s) co_return false;
    if (s->unbounded) co_return s->push_unbounded(std::move(value));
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
    if (state_->unbounded) {
      // Straight from the ring into `out`: a value is moved once.
      auto put = [&out](T&& v) { out.push_back(std::move(v)); };
      while (n < max && state_->ring->pop_with(put)) ++n;
      for (; n < max; ++n) {
        auto v = state_->take();
        if (!v) break;
        out.push_back(std::move(*v));
      }
      return n;
    }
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
    return state_->queued();
  }

  // The bound on values queued (0 when empty-handed or unbounded).
  std::size_t capacity() const { return state_ && !state_->unbounded ? state_->capacity : 0; }

  // True when no value can come any more (ended and drained).
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->ended();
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
      co_await detail::park(s, node, [&] { return s->arm_receiver(node); });
    }
  }

  static std::optional<T> pop(detail::ChannelState<T>& s) {
    std::lock_guard lk(s.mu);
    return s.take();
  }
  static bool ended(detail::ChannelState<T>& s) {
    std::lock_guard lk(s.mu);
    return s.ended();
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
    // A send racing this one may still land in the ring; the state frees it.
    if (s->ring)
      while (auto v = s->ring->pop()) dropped.push_back(std::move(*v));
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
