#include "rt/semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>

#include <fmt/format.h>

#include "error/error.hpp"
#include "rt/mutex.hpp"
#include "rt/wait.hpp"
#include "sync/fork_lock.hpp"

namespace qv::rt {

namespace detail {

class SemaphoreState;

struct SemWaiter final : Parked {
  SemWaiter(std::weak_ptr<SemaphoreState> s, std::size_t n) : sem(std::move(s)), want(n) {}
  ~SemWaiter() override;
  std::weak_ptr<SemaphoreState> sem;
  std::size_t want;
  bool granted = false;  // permits handed over (owner lock)
  bool closed = false;
  bool taken = false;    // the acquiring coroutine turned them into a Permit
  std::uint64_t made = sync::fork_generation();
};

class SemaphoreState final : public WaitOwner {
 public:
  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::size_t permits;
  std::size_t held = 0;  // handed out and not yet given back
  bool closed = false;
  std::deque<std::shared_ptr<SemWaiter>> queue;
  std::atomic<std::uint64_t> generation{sync::fork_generation()};
  std::atomic_flag renewing;

  // Before `mu` is taken. In a forked child the parent's tasks that held
  // permits or waited for them are gone, and one of its threads may have
  // held `mu` at the fork: the child starts over with every permit free.
  void renew_if_forked() {
    const std::uint64_t now = sync::fork_generation();
    if (generation.load(std::memory_order_acquire) == now) [[likely]]
      return;
    while (renewing.test_and_set(std::memory_order_acquire)) {
    }
    if (generation.load(std::memory_order_relaxed) != now) {
      new (&mu) std::mutex;
      permits += held;
      held = 0;
      // The waiters' frames belong to the parent's runtime: left alone.
      new std::deque<std::shared_ptr<SemWaiter>>(std::move(queue));
      queue.clear();
      generation.store(now, std::memory_order_release);
    }
    renewing.clear(std::memory_order_release);
  }

  void unlink(Parked& p) override {
    auto it = std::find_if(queue.begin(), queue.end(), [&](auto& w) { return w.get() == &p; });
    if (it == queue.end()) return;
    queue.erase(it);
    grant_locked();  // those behind may fit now
  }

  // Hands free permits to waiters in order; stops at the first that does
  // not fit, so nobody overtakes it.
  void grant_locked() {
    while (!queue.empty() && queue.front()->want <= permits) {
      auto w = std::move(queue.front());
      queue.pop_front();
      permits -= w->want;
      held += w->want;
      w->granted = true;
      fire(*w);
    }
  }

  // `made`: the generation the permits were handed out in; those of a
  // parent were counted free again when the child started over.
  void release(std::size_t n, std::uint64_t made) {
    renew_if_forked();
    std::lock_guard lk(mu);
    if (made != generation.load(std::memory_order_relaxed)) return;
    permits += n;
    held -= n;
    grant_locked();
  }

  void forget(std::size_t n, std::uint64_t made) {
    renew_if_forked();
    std::lock_guard lk(mu);
    if (made == generation.load(std::memory_order_relaxed)) held -= n;
  }
};

SemWaiter::~SemWaiter() {
  // Granted while the acquirer was being torn down: give the permits back.
  if (granted && !taken) {
    if (auto s = sem.lock()) s->release(want, made);
  }
}

}  // namespace detail

namespace {

[[noreturn]] void too_many_permits() {
  throw qv::InternalFault(
      fmt::format("a semaphore may not have more than MAX_PERMITS permits ({})", Semaphore::kMaxPermits));
}

}  // namespace

Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)), generation_(other.generation_) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
    generation_ = other.generation_;
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
  if (state_ && count_) state_->release(count_, generation_);
  state_.reset();
  count_ = 0;
}

void Permit::forget() noexcept {
  if (state_ && count_) state_->forget(count_, generation_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) {
  if (permits > kMaxPermits) too_many_permits();
  state_ = std::make_shared<detail::SemaphoreState>(permits);
}

asio::awaitable<Permit> detail::semaphore_acquire(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) {
  if (n > Semaphore::kMaxPermits) too_many_permits();
  s->renew_if_forked();
  {
    std::lock_guard lk(s->mu);
    if (s->closed) throw qv::Error::other("semaphore closed");
    if (s->queue.empty() && s->permits >= n) {
      s->permits -= n;
      s->held += n;
      co_return Permit(s, n, s->generation.load(std::memory_order_relaxed));
    }
  }
  auto w = std::make_shared<detail::SemWaiter>(s, n);
  co_await detail::park(s, w, [&] {
    if (s->closed) {
      w->closed = true;
      return true;
    }
    if (s->queue.empty() && s->permits >= n) {
      s->permits -= n;
      s->held += n;
      w->granted = true;
      return true;
    }
    s->queue.push_back(w);
    return false;
  });
  if (w->closed || !w->granted) throw qv::Error::other("semaphore closed");
  w->taken = true;
  co_return Permit(s, n, w->made);
}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) const {
  state_->renew_if_forked();
  std::lock_guard lk(state_->mu);
  if (state_->closed || !state_->queue.empty() || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  state_->held += n;
  return Permit(state_, n, state_->generation.load(std::memory_order_relaxed));
}

std::size_t Semaphore::available() const {
  state_->renew_if_forked();
  std::lock_guard lk(state_->mu);
  return state_->permits;
}

void Semaphore::add_permits(std::size_t n) const {
  state_->renew_if_forked();
  std::lock_guard lk(state_->mu);
  if (n > kMaxPermits - state_->permits) too_many_permits();
  state_->permits += n;
  state_->grant_locked();
}

void Semaphore::close() const {
  state_->renew_if_forked();
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  for (auto& w : state_->queue) {
    w->closed = true;
    detail::fire(*w);
  }
  state_->queue.clear();
}

bool Semaphore::is_closed() const {
  state_->renew_if_forked();
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

asio::awaitable<MutexGuard> Mutex::lock_on(Semaphore sem) { co_return MutexGuard(co_await sem.acquire(1)); }

std::optional<MutexGuard> Mutex::try_lock() const {
  auto p = sem_.try_acquire(1);
  if (!p) return std::nullopt;
  return MutexGuard(std::move(*p));
}

asio::awaitable<std::optional<Permit>> Semaphore::acquire_unless_closed(std::size_t n) const {
  auto state = state_;
  try {
    co_return co_await detail::semaphore_acquire(std::move(state), n);
  } catch (const qv::Error& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;
    co_return std::nullopt;
  }
}

}  // namespace qv::rt
