#include "rt/time.hpp"

#include <atomic>
#include <memory>
#include <tuple>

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
ChildStrand deadline_strand(const asio::any_io_executor& ex) { return under_deadline(asio::make_strand(ex)); }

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
        if (!self->contenders[i].finished.load()) self->contenders[i].signal.emit(asio::cancellation_type::terminal);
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

// Shared by the call, its timer and the forwarded cancellation; touched on
// the strand only, except `fired`, which the caller reads once the op ended.
struct DeadlineState {
  explicit DeadlineState(ChildStrand s) : strand(std::move(s)), timer(strand) {}
  ChildStrand strand;
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  std::atomic<bool> fired{false};
  bool finished = false;  // the op has ended
};

// Runs `op` with the deadline armed behind its first run: an answer that is
// ready at once wins even over a deadline of zero.
asio::awaitable<void> armed(std::shared_ptr<DeadlineState> st, Clock::duration d, asio::awaitable<void> op) {
  asio::post(st->strand, [st, d] {
    st->timer.expires_after(d);
    st->timer.async_wait([st](boost::system::error_code ec) {
      if (ec || st->finished) return;
      st->fired.store(true);
      st->signal.emit(asio::cancellation_type::terminal);
    });
  });
  try {
    co_await std::move(op);
  } catch (...) {
    st->finished = true;  // an error that came first is the op's own
    throw;
  }
  st->finished = true;
}

}  // namespace

asio::awaitable<std::pair<bool, std::exception_ptr>> deadline_void(Clock::duration d, asio::awaitable<void> op) {
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw qv::Error::cancelled();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DeadlineState>(deadline_strand(ex));
  // The caller's cancellation goes to the op; the wait for it is not cut short.
  auto caller = cs.slot();
  if (caller.is_connected())
    caller.assign([st](asio::cancellation_type type) {
      asio::post(st->strand, [st, type] { st->signal.emit(type); });
    });
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [error] = co_await asio::co_spawn(st->strand, armed(st, d, std::move(op)),
                                         asio::bind_cancellation_slot(st->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (caller.is_connected()) caller.clear();
  asio::post(st->strand, [st] { st->timer.cancel(); });
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  co_return std::pair<bool, std::exception_ptr>{st->fired.load(), error};
}

void throw_timeout() { throw qv::Error::timeout(); }

void throw_empty_race() { throw qv::InternalFault("race of no awaitables"); }

}  // namespace detail

}  // namespace qv::rt
