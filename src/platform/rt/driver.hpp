// Internal: which block_on call a piece of work belongs to.
//
// A thread waiting inside block_on is a "driver". Blocking work that the
// operation's own code queues while it runs on that thread is run right
// there (the thread waits for nothing else). Every task the operation
// starts inherits the driver (make_executor wraps the task's strand so that
// its handlers run marked), and every blocking job queued from marked code
// is offered to the driver as well as to the pool, so a bounded pool whose
// threads all wait inside nested calls still makes progress.
#pragma once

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

namespace qv::rt::detail {

namespace asio = boost::asio;

struct BlockingJob;

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(asio::io_context& ctx, std::size_t depth) : ctx_(&ctx), depth_(depth) {}

  // Nesting level: 1 for a block_on called outside any other.
  std::size_t depth() const noexcept { return depth_; }

  // Asks the driving thread to run `job` if no pool thread has taken it by
  // then. No-op once the block_on call has ended.
  void offer(std::shared_ptr<BlockingJob> job);

  // The block_on call ended: offers still queued find nothing to do.
  void retire();

 private:
  std::mutex mu_;
  asio::io_context* ctx_;  // null once retired
  std::size_t depth_;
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
// must stay able to stop waiting) and only on its driving thread.
enum class Inline : unsigned char { Keep, Allow, Forbid };

bool inline_allowed() noexcept;

class InlineScope {
 public:
  explicit InlineScope(Inline mode) noexcept;
  ~InlineScope();
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;

 private:
  bool saved_;
  bool set_;
};

// An executor that routes handlers through `inner` and, around each one,
// sets the driver they work for and whether blocking work may run inline.
// I/O objects made from it are bound to `io` when given: a block_on call's
// executor reports the runtime's context, so that a socket, descriptor or
// timer created in an operation lives on the runtime and not on the
// driving thread's context (which ends with that thread). `keep` lives as
// long as any copy: the driving thread's context, so that a thread posting
// a completion never finds it destroyed under its feet.
class RoutedExecutor {
 public:
  RoutedExecutor(asio::any_io_executor inner, std::shared_ptr<Driver> driver, Inline mode,
                 asio::execution_context* io = nullptr, std::shared_ptr<void> keep = nullptr)
      : inner_(std::move(inner)), driver_(std::move(driver)), keep_(std::move(keep)), io_(io), mode_(mode) {}

  template <class F>
  void execute(F&& f) const {
    if (driver_) {
      inner_.execute([d = driver_, mode = mode_, f = std::forward<F>(f)]() mutable {
        DriverScope scope(d.get());
        InlineScope allow(mode);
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
    return RoutedExecutor(asio::require(inner_, p), driver_, mode_, io_, keep_);
  }
  template <class P, class = decltype(asio::prefer(std::declval<const asio::any_io_executor&>(), std::declval<const P&>()))>
  RoutedExecutor prefer(const P& p) const {
    return RoutedExecutor(asio::prefer(inner_, p), driver_, mode_, io_, keep_);
  }

  friend bool operator==(const RoutedExecutor& a, const RoutedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.driver_ == b.driver_ && a.io_ == b.io_ && a.mode_ == b.mode_;
  }
  friend bool operator!=(const RoutedExecutor& a, const RoutedExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<void> keep_;
  asio::execution_context* io_;
  Inline mode_;
};

// `ex` marked with the calling code's driver; `ex` itself outside block_on.
asio::any_io_executor mark_with_current_driver(asio::any_io_executor ex);

// `ex` for the contenders of a race or a deadline: blocking work they queue
// goes to the pool, so that the waiting side can stop waiting.
asio::any_io_executor without_inline(asio::any_io_executor ex);

// Runs `job` on the calling thread unless a pool thread took it already.
void run_if_unclaimed(const std::shared_ptr<BlockingJob>& job);

}  // namespace qv::rt::detail
