// Locks that a fork() child can always take. Every instance is registered;
// a pthread_atfork prepare handler closes the door to new lockers and waits
// (bounded) until it holds all of them, so the guarded state is quiescent
// when the process is copied. The
// parent then releases them and the child gets them fresh. A lock that could
// not be had in time (its holder waits for something the forking thread
// owns, or works for longer than the wait) is refused in the child with a
// clear error: the state it guards may be half changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qv::sync {

// Moves on in every forked child (starts at 0): objects that hold
// process-bound resources (database connections) compare it with the value
// they saw when they made them.
std::uint64_t fork_generation() noexcept;

// The refusal of state bound to the process that made it (a connection, a
// child process's pipes) in a forked child: "<what> was started in another
// process and cannot be used after fork()".
std::string after_fork_refusal(std::string_view what);

namespace detail {

// Set while fork() waits for the locks: a thread holding none waits at the
// door instead of taking one, so busy lockers cannot starve the fork.
inline std::atomic<bool> g_fork_pending{false};
// Locks this thread holds: it may always take more (it must finish to let
// the fork go on).
inline thread_local unsigned t_held = 0;
void wait_for_fork() noexcept;

inline void enter() noexcept {
  if (g_fork_pending.load(std::memory_order_acquire) && t_held == 0) [[unlikely]] wait_for_fork();
}
inline bool may_enter_now() noexcept { return !g_fork_pending.load(std::memory_order_acquire) || t_held != 0; }

class Registered {
 public:
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 protected:
  Registered() = default;
  ~Registered() = default;
  // Called by the most derived class once its lock exists, and before it
  // goes: the fork handlers only ever see whole locks.
  void enroll();
  void withdraw() noexcept;

  bool lost() const noexcept { return lost_.load(std::memory_order_relaxed); }
  [[noreturn]] static void refuse();

  // The holder, with the guarded state whole, waits for something the
  // forking thread may own (the interpreter lock). A fork then freezes it
  // there instead of waiting for it: the holder stays put until the fork is
  // done, and the child gets the lock fresh over the whole state.
  void park() noexcept { park_.fetch_add(1, std::memory_order_acq_rel); }
  void unpark() noexcept;

 private:
  friend struct Registry;
  virtual bool try_hold() noexcept = 0;
  virtual void release() noexcept = 0;
  virtual void remake() noexcept = 0;

  bool try_freeze() noexcept;

  static constexpr unsigned kFrozen = 1u << 31;
  Registered* prev_ = nullptr;
  Registered* next_ = nullptr;
  bool held_for_fork_ = false;
  bool frozen_ = false;
  std::atomic<bool> lost_{false};
  std::atomic<unsigned> park_{0};
};

}  // namespace detail

// A drop-in for M (std::mutex or std::shared_mutex): lock guards, shared
// locks and try-locks work unchanged.
template <class M>
class ForkSafe final : detail::Registered {
 public:
  ForkSafe() { enroll(); }
  ~ForkSafe() { withdraw(); }

  // Throws qv::Error in a child when the lock was lost at the fork.
  void lock() {
    if (lost()) [[unlikely]] refuse();
    detail::enter();
    m_.lock();
    ++detail::t_held;
  }
  // Never throws: callers use it on paths that may not fail (they take the
  // waiting road instead, which then reports the loss).
  bool try_lock() noexcept {
    if (lost() || !detail::may_enter_now() || !m_.try_lock()) return false;
    ++detail::t_held;
    return true;
  }
  void unlock() noexcept {
    if (!lost()) [[likely]] m_.unlock();
    if (detail::t_held) --detail::t_held;
  }

  // Marks, for its scope, the holder of the (exclusive) lock as waiting at
  // a point where the guarded state is whole; no-op for nullptr.
  class Parked {
   public:
    explicit Parked(ForkSafe* lock) noexcept : lock_(lock) {
      if (lock_) lock_->park();
    }
    ~Parked() {
      if (lock_) lock_->unpark();
    }
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;

   private:
    ForkSafe* lock_;
  };

  void lock_shared()
    requires requires(M& m) { m.lock_shared(); }
  {
    if (lost()) [[unlikely]] refuse();
    detail::enter();
    m_.lock_shared();
    ++detail::t_held;
  }
  bool try_lock_shared() noexcept
    requires requires(M& m) { m.try_lock_shared(); }
  {
    if (lost() || !detail::may_enter_now() || !m_.try_lock_shared()) return false;
    ++detail::t_held;
    return true;
  }
  void unlock_shared() noexcept
    requires requires(M& m) { m.unlock_shared(); }
  {
    if (!lost()) [[likely]] m_.unlock_shared();
    if (detail::t_held) --detail::t_held;
  }

 private:
  bool try_hold() noexcept override { return m_.try_lock(); }
  void release() noexcept override { m_.unlock(); }
  // The child's only thread holds it; a fresh one is the same lock unlocked
  // (a read-write lock also remembers its writer's thread id, which the
  // child's thread no longer has).
  void remake() noexcept override { new (&m_) M(); }

  M m_;
};

using Mutex = ForkSafe<std::mutex>;
using SharedMutex = ForkSafe<std::shared_mutex>;

}  // namespace qv::sync
