#include "rt/blocking.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "error/error.hpp"
#include "rt/driver.hpp"
#include "rt/runtime.hpp"
#include "rt/thread_role.hpp"

namespace qv::rt {

namespace {

// Threads beyond this count are not started; jobs then queue.
constexpr std::size_t kMaxBlockingThreads = 512;

class Pool final : public detail::WaitOwner {
 public:
  std::condition_variable cv;
  std::deque<std::shared_ptr<detail::BlockingJob>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::chrono::milliseconds keep_alive{10000};
  std::size_t max_threads = kMaxBlockingThreads;
  std::function<void()> on_start;
  std::function<void()> on_exit;

  // A waiter gave up: drop its job unless a thread has it already.
  void unlink(detail::Parked& p) override {
    auto it = std::find_if(queue.begin(), queue.end(), [&](auto& j) { return j.get() == &p; });
    if (it != queue.end()) queue.erase(it);
  }
};

// Leaked: pool threads may outlive static destruction.
std::atomic<std::shared_ptr<Pool>*> g_pool{nullptr};

void after_fork_child() {
  // The parent's pool threads do not exist here. Keep its settings (the
  // forking thread is the only one left, so nobody writes them now).
  auto fresh = std::make_shared<Pool>();
  if (auto* old = g_pool.load()) {
    fresh->on_start = (*old)->on_start;
    fresh->on_exit = (*old)->on_exit;
    fresh->keep_alive = (*old)->keep_alive;
    fresh->max_threads = (*old)->max_threads;
  }
  g_pool.store(new std::shared_ptr<Pool>(std::move(fresh)));
}

std::shared_ptr<Pool> pool() {
  if (auto* p = g_pool.load(std::memory_order_acquire)) return *p;
  static std::once_flag once;
  std::call_once(once, [] {
    g_pool.store(new std::shared_ptr<Pool>(std::make_shared<Pool>()), std::memory_order_release);
    pthread_atfork(nullptr, nullptr, &after_fork_child);
  });
  return *g_pool.load(std::memory_order_acquire);
}

// Runs a job taken off the queue and wakes its waiter. The job's code works
// for the same block_on call as the code that queued it.
void run_job(Pool& p, detail::BlockingJob& job) {
  {
    detail::DriverScope scope(job.driver.get());
    try {
      job.run();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: swallowing that aborts
    } catch (...) {
      job.error = std::current_exception();
    }
  }
  std::lock_guard lk(p.mu);
  detail::fire(job);
}

void pool_thread(std::shared_ptr<Pool> p) {
  thread_role::set(thread_role::Role::Blocking);
  std::function<void()> on_exit;
  {
    std::function<void()> on_start;
    {
      std::lock_guard lk(p->mu);
      on_start = p->on_start;
      on_exit = p->on_exit;
    }
    if (on_start) on_start();
  }
  std::unique_lock lk(p->mu);
  for (;;) {
    if (p->queue.empty()) {
      ++p->idle;
      const bool woke = p->cv.wait_for(lk, p->keep_alive, [&] { return !p->queue.empty(); });
      --p->idle;
      if (!woke) break;
    }
    auto job = std::move(p->queue.front());
    p->queue.pop_front();
    job->started = true;
    lk.unlock();
    run_job(*p, *job);
    job.reset();  // the closure is destroyed outside the pool's lock
    lk.lock();
  }
  --p->threads;
  lk.unlock();
  if (on_exit) on_exit();
}

}  // namespace

namespace detail {

void run_if_unclaimed(const std::shared_ptr<BlockingJob>& job) {
  auto p = pool();
  {
    std::lock_guard lk(p->mu);
    auto it = std::find(p->queue.begin(), p->queue.end(), job);
    if (it == p->queue.end()) return;
    p->queue.erase(it);
    job->started = true;
  }
  run_job(*p, *job);
}

asio::awaitable<void> run_blocking(std::shared_ptr<BlockingJob> job) {
  auto p = pool();
  std::optional<std::string> spawn_error;
  if (Driver* d = current_driver()) job->driver = d->shared_from_this();
  co_await park(p, job, [&] {
    p->queue.push_back(job);
    if (p->idle >= p->queue.size()) {
      p->cv.notify_one();
      return false;
    }
    bool started = false;
    if (p->threads < p->max_threads) {
      try {
        std::thread(&pool_thread, p).detach();
        ++p->threads;
        started = true;
      } catch (const std::system_error& e) {
        // With no pool thread at all, only a waiting caller could run it.
        if (p->threads == 0 && !job->driver) {
          p->queue.pop_back();
          spawn_error = e.what();
          return true;
        }
      }
    }
    // No thread free and none to be had: the caller waiting for this job's
    // operation may run it, so that pool threads which all wait inside
    // nested calls cannot starve the work those calls wait for.
    if (!started && job->driver) job->driver->offer(job);
    p->cv.notify_one();
    return false;
  });
  if (spawn_error) throw qv::InternalFault(fmt::format("OS can't spawn worker thread: {}", *spawn_error));
  if (job->error) std::rethrow_exception(job->error);
}

void throw_cancelled() { throw qv::Error::cancelled(); }

}  // namespace detail

void set_blocking_thread_hooks(std::function<void()> on_start, std::function<void()> on_exit) {
  auto p = pool();
  std::lock_guard lk(p->mu);
  p->on_start = std::move(on_start);
  p->on_exit = std::move(on_exit);
}

namespace testing {

std::size_t blocking_threads() noexcept {
  auto p = pool();
  std::lock_guard lk(p->mu);
  return p->threads;
}

std::size_t idle_blocking_threads() noexcept {
  auto p = pool();
  std::lock_guard lk(p->mu);
  return p->idle;
}

void set_blocking_keep_alive(std::chrono::milliseconds keep_alive) {
  auto p = pool();
  std::lock_guard lk(p->mu);
  p->keep_alive = keep_alive;
}

void set_max_blocking_threads(std::size_t n) {
  auto p = pool();
  std::lock_guard lk(p->mu);
  p->max_threads = n;
}

std::size_t queued_blocking_jobs() noexcept {
  auto p = pool();
  std::lock_guard lk(p->mu);
  return p->queue.size();
}

}  // namespace testing

}  // namespace qv::rt
