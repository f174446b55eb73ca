#include "rt/time.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"
#include "rt/driver.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace qv::rt {

std::uint64_t now_unix_ms() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw qv::Error::cancelled();
}

asio::awaitable<void> sleep(Clock::duration d) {
  if (d <= Clock::duration::zero()) co_return;
  co_await sleep_until(Clock::now() + d);
}

namespace detail {

namespace {

// The children's strand. Blocking work they queue goes to the pool: a
// contender, or an op under a deadline, must not hold up the driving thread
// that has to notice when the wait is over. A deadline's op may still hold
// it with work that runs to completion anyway (blocking_holding): its
// answer is taken even when late.
using ChildStrand = asio::any_io_executor;

ChildStrand race_strand(const asio::any_io_executor& ex) { return without_inline(asio::make_strand(ex)); }
ChildStrand deadline_strand(const asio::any_io_executor& ex, std::shared_ptr<const DeadlineExcuse> excuse) {
  return under_deadline(asio::make_strand(ex), std::move(excuse));
}

struct Contender {
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

class RaceState final : public WaitOwner {
 public:
  RaceState(ChildStrand s, std::size_t n) : strand(std::move(s)), contenders(n), remaining(n) {}

  ChildStrand strand;
  std::vector<Contender> contenders;
  std::size_t remaining;
  std::optional<std::size_t> winner;
  std::exception_ptr winner_error;
  bool caller_cancelled = false;
  bool won_before_cancel = false;
  std::shared_ptr<Parked> waiter;

  void unlink(Parked& p) override {
    if (waiter.get() == &p) waiter.reset();
  }

  // The caller is cancelled: stop every child, but keep waiting for them,
  // since they may use the caller's frame until they end.
  bool cancel_wait(Parked&) override {
    caller_cancelled_locked();
    return false;
  }

  void caller_cancelled_locked() {
    if (!caller_cancelled) {
      caller_cancelled = true;
      won_before_cancel = winner.has_value();
    }
    cancel_others_locked(contenders.size());
  }

  void cancel_others_locked(std::size_t except) {
    auto self = std::static_pointer_cast<RaceState>(shared_from_this());
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      if (i == except || contenders[i].finished.load()) continue;
      asio::post(strand, [self, i] {
        if (!self->contenders[i].finished.load())
          emit_on_strand(self->strand, self, self->contenders[i].signal, asio::cancellation_type::terminal);
      });
    }
  }

  void child_done(std::size_t i, std::exception_ptr e) {
    std::lock_guard lk(mu);
    contenders[i].finished.store(true);
    --remaining;
    if (!winner) {
      winner = i;
      winner_error = e;
      cancel_others_locked(i);
    }
    if (remaining == 0 && waiter) {
      fire(*waiter);
      waiter.reset();
    }
  }
};

}  // namespace

asio::awaitable<std::pair<std::size_t, std::exception_ptr>> race_void(std::vector<asio::awaitable<void>> children) {
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(race_strand(ex), children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    asio::co_spawn(state->strand, start_later(std::move(children[i])),
                   asio::bind_cancellation_slot(state->contenders[i].signal.slot(),
                                                [state, i](std::exception_ptr e) { state->child_done(i, e); }));
  }
  // Waiting for the children must not be cut short by the caller's
  // cancellation: it is forwarded to them instead (cancel_wait).
  co_await asio::this_coro::throw_if_cancelled(false);
  {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lk(state->mu);
      state->caller_cancelled_locked();
    }
  }
  auto node = std::make_shared<Parked>();
  co_await park(
      state, node,
      [&] {
        if (state->remaining == 0) return true;
        state->waiter = node;
        return false;
      },
      false);
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  std::lock_guard lk(state->mu);
  if (state->caller_cancelled && !state->won_before_cancel) throw qv::Error::cancelled();
  co_return std::pair<std::size_t, std::exception_ptr>{*state->winner, state->winner_error};
}

namespace {

// Shared by the call, the deadline queue and the forwarded cancellation;
// touched on the strand only, except the flags, which the queue and the
// caller read.
struct DeadlineState {
  explicit DeadlineState(ChildStrand s) : strand(std::move(s)) {}
  ChildStrand strand;
  asio::cancellation_signal signal;
  std::atomic<bool> fired{false};
  std::atomic<bool> finished{false};  // the op has ended
};

std::atomic<std::uint64_t> g_arms{0};
std::atomic<std::uint64_t> g_rearms{0};
std::atomic<std::uint64_t> g_wakes{0};
std::atomic<std::uint64_t> g_fired{0};

// On the strand: cut the op short unless it ended first.
void expire(const std::shared_ptr<DeadlineState>& st) {
  asio::post(st->strand, [st] {
    if (st->finished.load(std::memory_order_acquire)) return;
    st->fired.store(true);
    g_fired.fetch_add(1, std::memory_order_relaxed);
    emit_on_strand(st->strand, st, st->signal, asio::cancellation_type::terminal);
  });
}

// Every deadline of one context behind one timer armed for the earliest
// entry. A call that ends in time leaves its entry behind (it is dropped when
// it reaches the front or at the next compaction), so it touches neither the
// timer nor a worker. Only the runtime's own context, which never runs out of
// work, may keep a wait armed for finished calls: on any other context the
// last call to end disarms the timer, or its run() would not return.
class DeadlineQueue final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DeadlineQueue(asio::execution_context& owner) : service(owner), lazy_(is_built() && &qv::rt::context() == &owner) {}

  void push(Clock::time_point at, const std::shared_ptr<DeadlineState>& st) {
    std::lock_guard lk(mu_);
    // The runtime's timer completes on any worker; elsewhere on the first
    // caller's strand, which serves as well as any executor of that context.
    if (!timer_) {
      if (lazy_)
        timer_.emplace(qv::rt::context().get_executor());
      else
        timer_.emplace(st->strand);
    }
    heap_.push_back(Entry{at, st});
    std::push_heap(heap_.begin(), heap_.end(), later);
    if (!lazy_) ++live_;
    if (heap_.size() >= compact_at_) compact();
    if (at < armed_at_) arm(at);
  }

  // The op of an entry ended (only needed off the runtime's own context).
  void settle() {
    if (lazy_) return;
    std::lock_guard lk(mu_);
    if (--live_ != 0) return;
    heap_.clear();
    disarm();
  }

  std::size_t size() {
    std::lock_guard lk(mu_);
    return heap_.size();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<DeadlineState> state;
  };
  static bool later(const Entry& a, const Entry& b) noexcept { return a.at > b.at; }
  static bool settled(const Entry& e) {
    if (e.state.expired()) return true;
    auto st = e.state.lock();
    return !st || st->finished.load(std::memory_order_acquire);
  }

  // The timer goes before any service is destroyed: the one behind it may
  // be registered after this queue and so be destroyed first.
  void shutdown() override {
    std::lock_guard lk(mu_);
    heap_.clear();
    timer_.reset();
  }

  // Finished entries go; the heap may grow to twice what stays.
  void compact() {
    std::erase_if(heap_, settled);
    std::make_heap(heap_.begin(), heap_.end(), later);
    compact_at_ = std::max<std::size_t>(kCompactFloor, 2 * heap_.size());
  }

  void arm(Clock::time_point at) {
    armed_at_ = at;
    const std::uint64_t gen = ++gen_;
    g_arms.fetch_add(1, std::memory_order_relaxed);
    if (timer_->expires_at(at) > 0) g_rearms.fetch_add(1, std::memory_order_relaxed);
    timer_->async_wait([this, gen](boost::system::error_code ec) { on_timer(gen, ec); });
  }

  void disarm() {
    if (armed_at_ == Clock::time_point::max()) return;
    armed_at_ = Clock::time_point::max();
    ++gen_;
    timer_->cancel();
  }

  void on_timer(std::uint64_t gen, boost::system::error_code ec) {
    std::vector<std::shared_ptr<DeadlineState>> due;
    {
      std::lock_guard lk(mu_);
      if (gen != gen_ || ec == asio::error::operation_aborted) return;  // a later arm owns the timer
      g_wakes.fetch_add(1, std::memory_order_relaxed);
      armed_at_ = Clock::time_point::max();
      const auto now = Clock::now();
      while (!heap_.empty() && (heap_.front().at <= now || settled(heap_.front()))) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        if (auto st = heap_.back().state.lock(); st && !st->finished.load(std::memory_order_acquire))
          due.push_back(std::move(st));
        heap_.pop_back();
      }
      if (!heap_.empty()) arm(heap_.front().at);
    }
    for (auto& st : due) expire(st);
  }

  static constexpr std::size_t kCompactFloor = 64;

  std::mutex mu_;
  const bool lazy_;
  std::optional<asio::steady_timer> timer_;
  std::vector<Entry> heap_;  // earliest first
  std::size_t compact_at_ = kCompactFloor;
  std::size_t live_ = 0;  // entries whose op has not settled (off the runtime's context)
  Clock::time_point armed_at_ = Clock::time_point::max();
  std::uint64_t gen_ = 0;
};

asio::execution_context::id DeadlineQueue::id;

DeadlineQueue& queue_for(const ChildStrand& strand) {
  return asio::use_service<DeadlineQueue>(asio::query(strand, asio::execution::context));
}

Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  return d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

// Runs `op` with the deadline queued behind its first run: the expiry is
// posted to the strand, so an answer that is ready at once wins even over a
// deadline of zero.
asio::awaitable<void> armed(std::shared_ptr<DeadlineState> st, DeadlineQueue* queue, Clock::duration d,
                            asio::awaitable<void> op, std::shared_ptr<DeadlineExcuse> excuse) {
  deadline_started(*excuse);
  if (d <= Clock::duration::zero()) {
    expire(st);
  } else if (const auto at = deadline_after(d); at != Clock::time_point::max()) {
    queue->push(at, st);
  } else {
    queue = nullptr;  // never due
  }
  std::exception_ptr error;
  try {
    co_await std::move(op);
  } catch (...) {
    error = std::current_exception();  // an error that came first is the op's own
  }
  st->finished.store(true, std::memory_order_release);
  if (queue && d > Clock::duration::zero()) queue->settle();
  if (error) std::rethrow_exception(error);
}

}  // namespace

asio::awaitable<std::pair<bool, std::exception_ptr>> deadline_void(Clock::duration d, asio::awaitable<void> op) {
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw qv::Error::cancelled();
  auto ex = co_await asio::this_coro::executor;
  auto excuse = std::make_shared<DeadlineExcuse>();
  auto st = std::make_shared<DeadlineState>(deadline_strand(ex, excuse));
  DeadlineQueue* queue = &queue_for(st->strand);
  // The caller's cancellation goes to the op; the wait for it is not cut short.
  auto caller = cs.slot();
  if (caller.is_connected())
    caller.assign([st](asio::cancellation_type type) {
      asio::post(st->strand, [st, type] { emit_on_strand(st->strand, st, st->signal, type); });
    });
  co_await asio::this_coro::throw_if_cancelled(false);
  note_deadline_caller(*excuse);
  auto [error] = co_await asio::co_spawn(st->strand, armed(st, queue, d, std::move(op), excuse),
                                         asio::bind_cancellation_slot(st->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (caller.is_connected()) caller.clear();
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  co_return std::pair<bool, std::exception_ptr>{st->fired.load(), error};
}

void throw_timeout() { throw qv::Error::timeout(); }

void throw_empty_race() { throw qv::InternalFault("race of no awaitables"); }

}  // namespace detail

namespace testing {

DeadlineQueueCounts deadline_queue_counts() noexcept {
  return {detail::g_arms.load(), detail::g_rearms.load(), detail::g_wakes.load(), detail::g_fired.load()};
}

std::size_t deadline_queue_size() {
  return asio::use_service<detail::DeadlineQueue>(context()).size();
}

}  // namespace testing

}  // namespace qv::rt
