// Internal: which block_on call a piece of work belongs to.
//
// A thread waiting inside block_on is a "driver". Every task the operation
// starts inherits it (make_executor wraps the task's strand so that its
// handlers run marked), and every blocking job queued from marked code is
// offered to the driver as well as to the pool: the waiting thread runs its
// own operation's blocking work itself, so a bounded pool whose threads all
// wait inside nested calls still makes progress.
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

// Runs the handlers of `inner` with `driver` as the current driver.
class MarkedExecutor {
 public:
  MarkedExecutor(asio::any_io_executor inner, std::shared_ptr<Driver> driver)
      : inner_(std::move(inner)), driver_(std::move(driver)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([d = driver_, f = std::forward<F>(f)]() mutable {
      DriverScope scope(d.get());
      std::move(f)();
    });
  }

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P, class = decltype(asio::require(std::declval<const asio::any_io_executor&>(), std::declval<const P&>()))>
  MarkedExecutor require(const P& p) const {
    return MarkedExecutor(asio::require(inner_, p), driver_);
  }
  template <class P, class = decltype(asio::prefer(std::declval<const asio::any_io_executor&>(), std::declval<const P&>()))>
  MarkedExecutor prefer(const P& p) const {
    return MarkedExecutor(asio::prefer(inner_, p), driver_);
  }

  friend bool operator==(const MarkedExecutor& a, const MarkedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.driver_ == b.driver_;
  }
  friend bool operator!=(const MarkedExecutor& a, const MarkedExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<Driver> driver_;
};

// `ex` marked with the calling code's driver; `ex` itself outside block_on.
asio::any_io_executor mark_with_current_driver(asio::any_io_executor ex);

// Runs `job` on the calling thread unless a pool thread took it already.
void run_if_unclaimed(const std::shared_ptr<BlockingJob>& job);

}  // namespace qv::rt::detail
