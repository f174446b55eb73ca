#include "sync/fork_lock.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "error/error.hpp"

namespace qv::sync {

namespace {

using Clock = std::chrono::steady_clock;

// How long fork() waits for the holders of the locks to leave them.
constexpr auto kForkWait = std::chrono::seconds(5);
// Without progress for this long, the prepare handler lets go of what it
// holds for a moment: a thread holding one lock may be waiting for another.
constexpr auto kStall = std::chrono::milliseconds(50);

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

namespace detail {

struct Registry {
  std::mutex mu;
  Registered* head = nullptr;

  static void prepare() noexcept;
  static void parent() noexcept;
  static void child() noexcept;

  void release_held() noexcept {
    for (Registered* n = head; n; n = n->next_) {
      if (n->frozen_) {
        n->park_.fetch_and(~Registered::kFrozen, std::memory_order_acq_rel);
      } else if (n->held_for_fork_) {
        n->release();
      }
      n->held_for_fork_ = false;
      n->frozen_ = false;
    }
  }
};

namespace {

// Leaked: locks of objects that live until exit unregister during static
// destruction, and threads may still hold them then.
Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry;
    pthread_atfork(&Registry::prepare, &Registry::parent, &Registry::child);
    return made;
  }();
  return *r;
}

}  // namespace

void Registry::prepare() noexcept {
  Registry& r = registry();
  g_fork_pending.store(true, std::memory_order_release);
  r.mu.lock();
  const auto start = Clock::now();
  auto last_progress = start;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    bool all = true;
    bool progress = false;
    for (Registered* n = r.head; n; n = n->next_) {
      if (n->held_for_fork_) continue;
      if (n->try_hold()) {
        n->held_for_fork_ = true;
        progress = true;
      } else if (n->try_freeze()) {
        n->held_for_fork_ = true;
        n->frozen_ = true;
        progress = true;
      } else {
        all = false;
      }
    }
    if (all) return;
    const auto now = Clock::now();
    if (now - start >= kForkWait) return;
    if (progress) {
      last_progress = now;
    } else if (now - last_progress >= kStall && now - start < kForkWait - kStall * 4) {
      r.release_held();
      last_progress = now;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
}

void Registry::parent() noexcept {
  Registry& r = registry();
  r.release_held();
  r.mu.unlock();
  g_fork_pending.store(false, std::memory_order_release);
}

void Registry::child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  Registry& r = registry();
  for (Registered* n = r.head; n; n = n->next_) {
    n->remake();
    if (!n->held_for_fork_) n->lost_.store(true, std::memory_order_relaxed);
    n->held_for_fork_ = false;
    n->frozen_ = false;
    n->park_.store(0, std::memory_order_relaxed);
  }
  new (&r.mu) std::mutex();
  g_fork_pending.store(false, std::memory_order_release);
}

void wait_for_fork() noexcept {
  // Only while a fork is under way; its waiters are few and brief.
  while (g_fork_pending.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void Registered::enroll() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  next_ = r.head;
  if (r.head) r.head->prev_ = this;
  r.head = this;
}

void Registered::withdraw() noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (prev_) {
    prev_->next_ = next_;
  } else {
    r.head = next_;
  }
  if (next_) next_->prev_ = prev_;
}

bool Registered::try_freeze() noexcept {
  unsigned v = park_.load(std::memory_order_acquire);
  while (v != 0 && !(v & kFrozen)) {
    if (park_.compare_exchange_weak(v, v | kFrozen, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Registered::unpark() noexcept {
  unsigned v = park_.load(std::memory_order_acquire);
  for (;;) {
    if (v & kFrozen) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      v = park_.load(std::memory_order_acquire);
    } else if (park_.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
      return;
    }
  }
}

void Registered::refuse() {
  throw Error::other(
      "in use by another thread when the process forked, for longer than the fork waits: it cannot be used in "
      "the child process");
}

}  // namespace detail

std::string after_fork_refusal(std::string_view what) {
  return std::string(what) + " was started in another process and cannot be used after fork()";
}

std::uint64_t fork_generation() noexcept {
  // The registry installs the handler that moves the generation on.
  (void)detail::registry();
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace qv::sync
