#include "rt/wait.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"

namespace qv::rt::detail {

namespace {

template <class Handler>
void post_completion(const asio::any_io_executor& ex, Handler&& h, boost::system::error_code ec) {
  asio::post(ex, [h = std::forward<Handler>(h), ec]() mutable { std::move(h)(ec); });
}

bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void fire(Parked& node, boost::system::error_code ec) {
  if (node.fired) return;
  node.fired = true;
  node.result = ec;
  // No handler yet: the initiation (which takes the same lock) sees `fired`
  // and completes at once.
  if (!node.handler) return;
  asio::any_completion_handler<void(boost::system::error_code)> h(std::move(node.handler));
  post_completion(node.executor, std::move(h), ec);
  // The executor holds work on the waiter's context until the post is done,
  // so that context's run() cannot return (and its owner destroy it) while
  // this thread still posts into it.
  node.executor = asio::any_io_executor();
}

asio::awaitable<void> park(std::shared_ptr<WaitOwner> owner, std::shared_ptr<Parked> node, FunctionRef<bool()> arm,
                           bool check_first) {
  if (check_first) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw qv::Error::cancelled();
  }
  {
    std::lock_guard lk(owner->mu);
    if (arm()) co_return;
  }
  auto initiate = [owner, node](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    std::unique_lock lk(owner->mu);
    if (node->fired) {
      auto ec = node->result;
      lk.unlock();
      post_completion(ex, std::move(handler), ec);
      return;
    }
    // The type-erased handler puts a cancellation state of its own into the
    // coroutine's slot; our handler goes into the slot it exposes.
    asio::any_completion_handler<void(boost::system::error_code)> stored(std::move(handler));
    auto slot = stored.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([wo = std::weak_ptr<WaitOwner>(owner), wn = std::weak_ptr<Parked>(node)](asio::cancellation_type) {
        auto o = wo.lock();
        auto n = wn.lock();
        if (!o || !n) return;
        std::lock_guard lk2(o->mu);
        if (n->fired) return;
        if (o->cancel_wait(*n)) fire(*n, asio::error::operation_aborted);
      });
    }
    node->executor = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
    // Not by assignment: this Asio's move assignment copies into itself.
    node->handler.swap(stored);
  };
  boost::system::error_code ec;
  try {
    auto token = asio::as_tuple(asio::use_awaitable);
    std::tie(ec) =
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiate), token);
  } catch (...) {
    // Cancelled before the wait could start: leave the queue.
    auto e = std::current_exception();
    {
      std::lock_guard lk(owner->mu);
      if (!node->fired) {
        owner->unlink(*node);
        node->fired = true;
      }
    }
    if (is_aborted(e)) throw qv::Error::cancelled();
    std::rethrow_exception(e);
  }
  if (ec) throw qv::Error::cancelled();
}

asio::awaitable<void> start_later(asio::awaitable<void> body) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(body);
}

void emit_on_strand(const asio::any_io_executor& strand, std::shared_ptr<void> owner, asio::cancellation_signal& signal,
                    asio::cancellation_type type) {
  signal.emit(type);
  asio::post(strand, [owner = std::move(owner)] {});
}

}  // namespace qv::rt::detail
