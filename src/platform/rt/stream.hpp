// Pull-based asynchronous streams, and a generator that writes one as a
// plain coroutine: the body runs only while the consumer waits for an item,
// and after handing one over it stays suspended until the next poll.
//
//   asio::awaitable<void> count(int n, rt::Yield<int> yield) {
//     for (int i = 0; i < n; ++i) co_await yield(i);
//   }
//   rt::StreamPtr<int> s = rt::generate<int>([n](rt::Yield<int> y) { return count(n, y); });
//   while (auto i = co_await s->next()) ...
//
// The callable only makes the body's awaitable (once, at the first poll), so
// the body must take what it needs by value, as `count` does above.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "error/error.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

namespace qv::rt {

namespace asio = boost::asio;

// A pull stream: next() yields the next item, nullopt at the end and ever
// after. A failure is thrown by next() as the stream's last item. One next()
// at a time; the consumer owns the stream and may move it between threads.
// Destroying the stream abandons its work.
template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<std::optional<T>> next() = 0;
  // True once the end (or the failure) has been delivered.
  virtual bool finished() const noexcept = 0;
};
template <class T>
using StreamPtr = std::unique_ptr<Stream<T>>;

// Where a consumer waits for what a task feeds it. The handlers of a task
// started on feeding_executor(seat) run on the thread of a consumer that
// waits through seated(seat, ...), and on the runtime's workers while none
// waits: so a consumer inside block_on takes item after item with no thread
// woken for the hand-over, and a consumer that is busy elsewhere leaves the
// task running ahead.
struct ConsumerSeat {
  std::mutex mu;
  asio::any_io_executor waiting;  // set only while a consumer waits
};
using SeatPtr = std::shared_ptr<ConsumerSeat>;

namespace detail {

class FollowConsumer {
  using HomeEx = std::decay_t<decltype(asio::require(std::declval<asio::io_context&>().get_executor(),
                                                     asio::execution::blocking.never))>;

 public:
  FollowConsumer(SeatPtr seat, asio::io_context& home)
      : seat_(std::move(seat)), home_(asio::require(home.get_executor(), asio::execution::blocking.never)) {}

  template <class F>
  void execute(F&& f) const {
    {
      std::lock_guard lk(seat_->mu);
      // Under the lock: the consumer leaves its seat only after this post,
      // and its block_on runs what was posted before it returns.
      if (seat_->waiting) {
        asio::require(seat_->waiting, asio::execution::blocking.never).execute(std::forward<F>(f));
        return;
      }
    }
    // From a worker the task goes on there (no other worker woken); from
    // any other thread this is a plain post.
    asio::prefer(home_, asio::execution::relationship.continuation).execute(std::forward<F>(f));
  }

  // I/O objects live on the runtime, whoever consumes.
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(home_, asio::execution::context);
  }
  asio::execution_context& query(asio::execution::context_as_t<asio::execution_context&>) const noexcept {
    return asio::query(home_, asio::execution::context);
  }
  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const HomeEx&>(), p)) {
    return asio::query(home_, p);
  }
  // Never blocking either way; work is held by the runtime's guard, or by
  // the consumer's block_on while it waits.
  template <class P, class = decltype(asio::require(std::declval<const HomeEx&>(), std::declval<const P&>()))>
  FollowConsumer require(const P&) const {
    return *this;
  }
  template <class P, class = decltype(asio::prefer(std::declval<const HomeEx&>(), std::declval<const P&>()))>
  FollowConsumer prefer(const P&) const {
    return *this;
  }
  friend bool operator==(const FollowConsumer& a, const FollowConsumer& b) noexcept { return a.seat_ == b.seat_; }
  friend bool operator!=(const FollowConsumer& a, const FollowConsumer& b) noexcept { return !(a == b); }

 private:
  SeatPtr seat_;
  HomeEx home_;
};

// Seats the awaiting consumer for a scope: cleared however the wait ends.
class Seated {
 public:
  Seated(ConsumerSeat& seat, asio::any_io_executor ex) : seat_(seat) {
    std::lock_guard lk(seat_.mu);
    seat_.waiting = std::move(ex);
  }
  ~Seated() {
    std::lock_guard lk(seat_.mu);
    seat_.waiting = asio::any_io_executor();
  }
  Seated(const Seated&) = delete;
  Seated& operator=(const Seated&) = delete;

 private:
  ConsumerSeat& seat_;
};

template <class T>
asio::awaitable<T> seated_wait(SeatPtr seat, asio::awaitable<T> wait) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  Seated s(*seat, std::move(here));
  co_return co_await std::move(wait);
}

}  // namespace detail

// A strand whose handlers follow the consumer of `seat` (see ConsumerSeat).
inline asio::any_io_executor feeding_executor(const SeatPtr& seat) {
  asio::any_io_executor follow(detail::FollowConsumer(seat, context()));
  return asio::make_strand(std::move(follow));
}

// Starts `task` on feeding_executor(seat); its outcome is dropped, as spawn's.
void spawn_feeding(const SeatPtr& seat, asio::awaitable<void> task);

// `wait` with the caller seated on `seat` for its length.
template <class T>
asio::awaitable<T> seated(SeatPtr seat, asio::awaitable<T> wait) {
  return detail::seated_wait<T>(std::move(seat), std::move(wait));
}

namespace detail {

// Rounds of the driving context with no new item before the filling wait
// counts the task as waiting elsewhere: an item takes a few hand-offs, each
// one round, and a round with nothing else queued costs a post.
inline constexpr std::size_t kIdleFillRounds = 32;

template <class T>
asio::awaitable<std::optional<T>> recv_filling(SeatPtr seat, Receiver<T>& rx) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  Seated s(*seat, here);
  std::optional<T> first = co_await rx.recv();
  if (!first) co_return first;
  std::size_t seen = rx.size();
  std::size_t idle = 0;
  while (idle < kIdleFillRounds && seen < rx.capacity()) {
    co_await asio::post(here, asio::use_awaitable);
    const std::size_t now = rx.size();
    if (now > seen) {
      seen = now;
      idle = 0;
    } else {
      ++idle;
    }
  }
  co_return first;
}

}  // namespace detail

// The next item of `rx`, seated on `seat` as seated() is; once it came, the
// task feeding `rx` goes on here, still seated, until the channel is full or
// the task waits for something else (nothing new in kIdleFillRounds rounds).
// A consumer that keeps up then takes the following items already queued,
// where handing each one over would move the task to a worker and back.
template <class T>
asio::awaitable<std::optional<T>> seated_recv_filling(SeatPtr seat, Receiver<T>& rx) {
  return detail::recv_filling<T>(std::move(seat), rx);
}

namespace detail {

template <class T>
struct GeneratorLink {
  Sender<std::variant<T, std::exception_ptr>> items;
  Receiver<char> demand;
};
}  // namespace detail

// The body's handle for handing items to the consumer.
template <class T>
class Yield {
 public:
  explicit Yield(std::shared_ptr<detail::GeneratorLink<T>> link) : link_(std::move(link)) {}

  // Hands `item` over and returns once the consumer polls again. Throws
  // qv::Error::cancelled() when the stream was dropped meanwhile.
  asio::awaitable<void> operator()(T item) const { return hand_over(link_, std::move(item)); }

 private:
  static asio::awaitable<void> hand_over(std::shared_ptr<detail::GeneratorLink<T>> link, T item) {
    std::variant<T, std::exception_ptr> slot(std::in_place_index<0>, std::move(item));
    if (!co_await link->items.send(std::move(slot))) throw qv::Error::cancelled();
    if (!co_await link->demand.recv()) throw qv::Error::cancelled();
  }

  std::shared_ptr<detail::GeneratorLink<T>> link_;
};

// A stream whose items come from a coroutine body run as a task of the
// shared runtime. Dropping the generator aborts the body at its current wait.
template <class T>
class Generator final : public Stream<T> {
 public:
  using Start = std::function<asio::awaitable<void>(Yield<T>)>;

  explicit Generator(Start start) : start_(std::move(start)) {}

  asio::awaitable<std::optional<T>> next() override {
    if (finished_) co_return std::nullopt;
    asio::any_io_executor here = co_await asio::this_coro::executor;
    detail::Seated seated(*seat_, std::move(here));
    if (!started_) {
      started_ = true;
      launch();
    } else if (!owed_) {
      demand_.try_send('n');
    }
    // Still owed when the wait is abandoned: the next poll takes that item.
    owed_ = true;
    auto item = co_await items_.recv();
    owed_ = false;
    if (!item) {
      finish();
      co_return std::nullopt;
    }
    if (item->index() == 1) {
      std::exception_ptr failure = std::get<1>(*item);
      finish();
      std::rethrow_exception(failure);
    }
    co_return std::move(std::get<0>(*item));
  }

  bool finished() const noexcept override { return finished_; }

 private:
  using Item = std::variant<T, std::exception_ptr>;

  void launch() {
    auto [item_tx, item_rx] = channel<Item>(1);
    auto [demand_tx, demand_rx] = channel<char>(1);
    items_ = std::move(item_rx);
    demand_ = std::move(demand_tx);
    auto link = std::make_shared<detail::GeneratorLink<T>>(
        detail::GeneratorLink<T>{std::move(item_tx), std::move(demand_rx)});
    asio::awaitable<void> body = start_(Yield<T>(link));
    start_ = nullptr;
    // Its own strand over the consumer's seat: one handler at a time
    // wherever it runs.
    task_.spawn_on(feeding_executor(seat_), drive(std::move(link), std::move(body)));
  }

  static asio::awaitable<void> drive(std::shared_ptr<detail::GeneratorLink<T>> link, asio::awaitable<void> body) {
    std::exception_ptr failure;
    try {
      co_await std::move(body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !link->items.is_closed()) {
      Item last(std::in_place_index<1>, failure);
      co_await link->items.send(std::move(last));
    }
    link->items = Sender<Item>();  // the end, once the body's handles are gone too
  }

  void finish() {
    finished_ = true;
    task_ = TaskSet<void>();
    items_ = Receiver<Item>();
    demand_ = Sender<char>();
  }

  Start start_;
  // The body follows whoever polls.
  SeatPtr seat_ = std::make_shared<ConsumerSeat>();
  bool started_ = false;
  bool owed_ = false;
  bool finished_ = false;
  Receiver<Item> items_;
  Sender<char> demand_;
  TaskSet<void> task_;  // last: released first, aborting the body
};

// A generator stream over `start` (see the top of this file).
template <class T, class F>
StreamPtr<T> generate(F&& start) {
  return std::make_unique<Generator<T>>(typename Generator<T>::Start(std::forward<F>(start)));
}

}  // namespace qv::rt
