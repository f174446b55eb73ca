// A fair asynchronous mutex: lockers get it in arrival order; the guard may
// be held across co_await (sleeps, I/O, other locks).
#pragma once

#include <optional>

#include "rt/semaphore.hpp"

namespace qv::rt {

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;
  // True while it holds the lock.
  explicit operator bool() const noexcept { return static_cast<bool>(permit_); }
  // Releases the lock before the guard goes away.
  void unlock() noexcept { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(Permit p) noexcept : permit_(std::move(p)) {}
  Permit permit_;
};

// A handle: copies share one lock.
class Mutex {
 public:
  Mutex() : sem_(1) {}

  // Waits in turn for the lock. Throws qv::Error::cancelled() when the wait
  // is cancelled.
  asio::awaitable<MutexGuard> lock() const { return lock_on(sem_); }
  // The lock when it is free and nobody waits for it.
  std::optional<MutexGuard> try_lock() const;
  bool is_locked() const { return sem_.available() == 0; }

 private:
  static asio::awaitable<MutexGuard> lock_on(Semaphore sem);
  Semaphore sem_;
};

}  // namespace qv::rt
