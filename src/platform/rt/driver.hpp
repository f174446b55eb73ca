// Internal: which block_on call a piece of work belongs to.
//
// A thread waiting inside block_on is a "driver". Blocking work that the
// operation's own code queues while it runs on that thread is run right
// there when nothing else of the operation is pending on that thread (no
// handler queued, no other wait outstanding): then the thread waits for
// nothing else, and running it there holds up no sibling. Every task the operation
// starts inherits the driver (make_executor wraps the task's strand so that
// its handlers run marked), and every blocking job queued from marked code
// is offered to the driver as well as to the pool, so a bounded pool whose
// threads all wait inside nested calls still makes progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>

#include "rt/carry.hpp"


namespace qv::rt::detail {

namespace asio = boost::asio;

struct BlockingJob;

// What is pending on a driving thread's context: handlers queued and not
// yet started, and executor copies that hold work on it (every wait of the
// operation that will complete there holds one, as Asio counts work).
struct DrivingLoad {
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> tracked{0};
  // The driving thread waits inside IdleWork::run: a post must wake it.
  std::atomic<bool> idle_waiting{false};
};

// Outside work a driving thread does while nothing of its operation is
// queued, instead of sleeping: the HTTP transfers, so that the reply to a
// waiting caller is read on the caller's own thread. One hook per process.
class IdleWork {
 public:
  virtual ~IdleWork() = default;
  // Work was handed over on this thread that waits for a driving thread.
  virtual bool waiting_here() const noexcept = 0;
  // Does the work until `load` has a handler queued, `until` passes or
  // none is left; false when there was none to take (the caller sleeps).
  // Sets load.idle_waiting while it may sleep.
  virtual bool run(DrivingLoad& load, std::chrono::steady_clock::time_point until) = 0;
  // From any thread: a thread inside run() returns soon.
  virtual void wake() noexcept = 0;
};

void set_idle_work(IdleWork* work) noexcept;
IdleWork* idle_work() noexcept;

// After `load.queued` went up: wakes the driving thread if it waits in
// IdleWork::run.
inline void wake_if_idle(DrivingLoad& load) noexcept {
  if (load.idle_waiting.load(std::memory_order_seq_cst))
    if (IdleWork* w = idle_work()) w->wake();
}

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(asio::io_context& ctx, std::size_t depth, DrivingLoad* load = nullptr)
      : ctx_(&ctx), load_(load), depth_(depth) {}

  // Nesting level: 1 for a block_on called outside any other.
  std::size_t depth() const noexcept { return depth_; }

  // The work the operation's own start holds on the context; more than
  // that means something else of the operation is pending.
  void set_own_work(std::size_t n) noexcept { own_work_ = n; }

  // Nothing of the operation but the running handler is pending on the
  // driving thread. A count read stale (a copy dropped on another thread
  // just now) only sends a job to the pool.
  bool alone() const noexcept { return alone_but(0); }
  // As alone, not counting `excused` waits beyond the operation's start.
  bool alone_but(std::size_t excused) const noexcept {
    return load_ && load_->queued.load(std::memory_order_relaxed) == 0 &&
           load_->tracked.load(std::memory_order_relaxed) <= own_work_ + excused;
  }
  std::size_t tracked() const noexcept { return load_ ? load_->tracked.load(std::memory_order_relaxed) : 0; }

  // Asks the driving thread to run `job` if no pool thread has taken it by
  // then. No-op once the block_on call has ended.
  void offer(std::shared_ptr<BlockingJob> job);

  // The block_on call ended: offers still queued find nothing to do.
  void retire();

 private:
  std::mutex mu_;
  asio::io_context* ctx_;  // null once retired
  DrivingLoad* load_;
  std::size_t depth_;
  std::size_t own_work_ = 0;
};

// The driver the calling code works for (null outside any block_on).
Driver* current_driver() noexcept;

// Sets the calling thread's driver for a scope.
class DriverScope {
 public:
  explicit DriverScope(Driver* d) noexcept;
  ~DriverScope();
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  Driver* saved_;
};

// Whether blocking work queued by the running handler may run right here,
// on the thread that drives block_on, instead of on the pool: only code of
// the operation itself (not a contender of a race or a deadline's op, which
// must stay able to stop waiting), only on its driving thread, and only
// while nothing else of the operation is pending there.
// Deadline marks a deadline's op: it narrows Allow (a race inside it, or it
// inside a race, stays Forbid), and lets work that runs to completion anyway
// hold the driving thread (see blocking_holding).
enum class Inline : unsigned char { Keep, Allow, Forbid, Deadline };

bool inline_allowed() noexcept;

// The running handler on the thread that drives block_on must not hold it
// with blocking work at all (a contender of a race, or one of several
// calls run side by side there).
bool inline_forbidden() noexcept;

// The running handler is a deadline's op on the thread that drives block_on,
// with no race between it and the operation, and nothing else of the
// operation pending there but the deadline's own waits.
bool holding_allowed() noexcept;

// The waits a deadline holds on the driving context for itself (its
// completion, the strand that runs its op), measured as its op starts:
// they are no sibling its op would hold up. Unset when the deadline's
// caller was not alone itself: then its op holds nothing.
struct DeadlineExcuse {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> waits{kNone};
  bool caller_alone = false;
  std::size_t outer = 0;   // what an enclosing deadline excused
  std::size_t before = 0;  // tracked work just before the deadline started
};

// In the deadline's caller, just before its op is started.
void note_deadline_caller(DeadlineExcuse& excuse) noexcept;
// As the deadline's op starts, on its strand.
void deadline_started(DeadlineExcuse& excuse) noexcept;

class InlineScope {
 public:
  explicit InlineScope(Inline mode, const DeadlineExcuse* excuse = nullptr) noexcept;
  ~InlineScope();
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;

 private:
  Inline saved_;
  std::size_t saved_excuse_;
  bool set_;
};

// An executor that routes handlers through `inner` and, around each one,
// sets the driver they work for and whether blocking work may run inline.
// I/O objects made from it are bound to `io` when given: a block_on call's
// executor reports the runtime's context, so that a socket, descriptor or
// timer created in an operation lives on the runtime and not on the
// driving thread's context (which ends with that thread).
class RoutedExecutor {
 public:
  RoutedExecutor(asio::any_io_executor inner, std::shared_ptr<Driver> driver, Inline mode,
                 asio::execution_context* io = nullptr, std::shared_ptr<const DeadlineExcuse> excuse = nullptr,
                 std::shared_ptr<const Carried> carried = nullptr)
      : inner_(std::move(inner)), driver_(std::move(driver)), excuse_(std::move(excuse)),
        carried_(std::move(carried)), io_(io), mode_(mode) {}

  template <class F>
  void execute(F&& f) const {
    if (carried_) {
      inner_.execute([d = driver_, c = carried_, excuse = excuse_, mode = mode_, f = std::forward<F>(f)]() mutable {
        CarriedScope carry(c);
        DriverScope scope(d ? d.get() : current_driver());
        InlineScope allow(mode, excuse.get());
        std::move(f)();
      });
    } else if (driver_) {
      inner_.execute([d = driver_, mode = mode_, f = std::forward<F>(f)]() mutable {
        DriverScope scope(d.get());
        InlineScope allow(mode);
        std::move(f)();
      });
    } else if (excuse_) {
      inner_.execute([excuse = excuse_, mode = mode_, f = std::forward<F>(f)]() mutable {
        InlineScope allow(mode, excuse.get());
        std::move(f)();
      });
    } else {
      inner_.execute([mode = mode_, f = std::forward<F>(f)]() mutable {
        InlineScope allow(mode);
        std::move(f)();
      });
    }
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return io_ ? *io_ : asio::query(inner_, asio::execution::context);
  }
  asio::execution_context& query(asio::execution::context_as_t<asio::execution_context&>) const noexcept {
    return io_ ? *io_ : asio::query(inner_, asio::execution::context);
  }
  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P, class = decltype(asio::require(std::declval<const asio::any_io_executor&>(), std::declval<const P&>()))>
  RoutedExecutor require(const P& p) const {
    return RoutedExecutor(asio::require(inner_, p), driver_, mode_, io_, excuse_, carried_);
  }
  template <class P, class = decltype(asio::prefer(std::declval<const asio::any_io_executor&>(), std::declval<const P&>()))>
  RoutedExecutor prefer(const P& p) const {
    return RoutedExecutor(asio::prefer(inner_, p), driver_, mode_, io_, excuse_, carried_);
  }

  friend bool operator==(const RoutedExecutor& a, const RoutedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.driver_ == b.driver_ && a.io_ == b.io_ && a.mode_ == b.mode_ &&
           a.excuse_ == b.excuse_ && a.carried_ == b.carried_;
  }
  friend bool operator!=(const RoutedExecutor& a, const RoutedExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<const DeadlineExcuse> excuse_;
  std::shared_ptr<const Carried> carried_;
  asio::execution_context* io_;
  Inline mode_;
};

// `ex` whose handlers carry `value` (and whatever the caller's code carries
// already when `value` is null).
asio::any_io_executor carrying(asio::any_io_executor ex, std::shared_ptr<const Carried> value);

// `ex` marked with the calling code's driver; `ex` itself outside block_on.
asio::any_io_executor mark_with_current_driver(asio::any_io_executor ex);

// `ex` for the contenders of a race: blocking work they queue goes to the
// pool, so that the waiting side can stop waiting.
asio::any_io_executor without_inline(asio::any_io_executor ex);

// `ex` for a deadline's op: as without_inline, except for blocking_holding.
asio::any_io_executor under_deadline(asio::any_io_executor ex, std::shared_ptr<const DeadlineExcuse> excuse);

// Runs `job` on the calling thread unless a pool thread took it already.
void run_if_unclaimed(const std::shared_ptr<BlockingJob>& job);

// The context the innermost block_on on this thread drives (null outside
// any). Only handlers are queued there; see RoutedExecutor.
asio::io_context* driving_context() noexcept;

}  // namespace qv::rt::detail
