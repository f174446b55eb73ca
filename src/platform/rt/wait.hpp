// Internal building block of the primitives: a coroutine parked on a queue
// owned by some primitive, woken from any thread, cancellable through the
// coroutine's cancellation slot.
#pragma once

#include <memory>
#include <mutex>
#include <boost/system/error_code.hpp>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace qv::rt {
namespace asio = boost::asio;
}

namespace qv::rt::detail {

// A non-owning reference to a callable; valid only while the callable lives.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// One suspended coroutine. Owners subclass it to carry what the waker hands
// over (granted permits, a "closed" mark...). `fired` and `handler` are
// guarded by the owner's mutex.
struct Parked {
  virtual ~Parked() = default;
  bool fired = false;
  boost::system::error_code result;  // set by fire(); empty = woken
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;  // where `handler` resumes; holds work there until fired
};

// Something coroutines park on. Lives in a shared_ptr so that a cancellation
// arriving after the owner is gone finds nothing to do.
class WaitOwner : public std::enable_shared_from_this<WaitOwner> {
 public:
  virtual ~WaitOwner() = default;
  std::mutex mu;

  // Called with `mu` held when a parked, not yet fired node is cancelled:
  // remove it from the owner's queues and fix up whatever depends on them.
  virtual void unlink(Parked& node) = 0;

  // Called with `mu` held when the coroutine parked on `node` is cancelled.
  // True: the wait ends now with qv::Error::cancelled() (the default unlinks
  // the node). False: the owner keeps the wait going and fires it later.
  virtual bool cancel_wait(Parked& node) {
    unlink(node);
    return true;
  }
};

// With the owner's mutex held: resume the coroutine parked on `node` (the
// resumption is posted to its executor, never run inline). No-op when the
// node already fired.
void fire(Parked& node, boost::system::error_code ec = {});

// Parks the calling coroutine. `arm` runs with owner.mu held; it returns true
// when the wait is already over (nothing queued), or queues `node` and
// returns false, after which the owner fires the node when the wait ends.
// A cancelled wait ends as owner.cancel_wait decides (by default: the node
// is unlinked and qv::Error::cancelled() thrown); when the wake-up won the
// race the wait ends normally. With `check_first`, a coroutine whose
// cancellation state is already set throws qv::Error::cancelled() before
// `arm` runs.
asio::awaitable<void> park(std::shared_ptr<WaitOwner> owner, std::shared_ptr<Parked> node, FunctionRef<bool()> arm,
                           bool check_first = true);

// Wraps a task body so that co_spawn never runs any of it inline: the body
// starts from the executor's queue, after the spawner has returned (and its
// cancellation slot is connected).
asio::awaitable<void> start_later(asio::awaitable<void> body);

// Emits `type` on `signal`, the slot co_spawn hung a task of `strand` on,
// from a handler running on that strand. Over a never-blocking executor the
// slot's handler queues the emission on the strand instead of running it in
// place, so `owner` (whatever keeps `signal` alive) is held until it has run.
void emit_on_strand(const asio::any_io_executor& strand, std::shared_ptr<void> owner, asio::cancellation_signal& signal,
                    asio::cancellation_type type);

}  // namespace qv::rt::detail
