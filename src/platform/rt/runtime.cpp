#include "rt/runtime.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "error/error.hpp"
#include "rt/driver.hpp"
#include "rt/thread_role.hpp"
#include "rt/wait.hpp"

namespace qv::rt {

namespace {

// One built runtime. Leaked on purpose: its threads may still be running
// when static destructors run at process exit.
struct Runtime {
  explicit Runtime(std::size_t n)
      : ctx(static_cast<int>(n)), guard(asio::make_work_guard(ctx)), workers(n) {}

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::size_t workers;

  // Stand-in workers: one per worker thread that waits inside block_on.
  std::mutex stand_mu;
  std::size_t waiting_workers = 0;
  std::size_t stand_ins = 0;
};

struct Globals {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<Runtime*> runtime{nullptr};
  bool building = false;
  unsigned fail_builds = 0;
  std::string fail_why;
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> successes{0};
};

std::atomic<Globals*> g_globals{nullptr};

void after_fork_child() {
  // The parent's threads do not exist here: start from an empty cell (the
  // old runtime is leaked) so that the child builds its own on first use.
  g_globals.store(new Globals, std::memory_order_release);
  thread_role::reset_after_fork();
}

Globals& globals() {
  if (auto* g = g_globals.load(std::memory_order_acquire)) return *g;
  static std::once_flag once;
  std::call_once(once, [] {
    g_globals.store(new Globals, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, &after_fork_child);
  });
  return *g_globals.load(std::memory_order_acquire);
}

void run_worker(Runtime* rt) {
  thread_role::set(thread_role::Role::Worker, rt);
  // A handler that throws must not take a worker with it; a thread being
  // ended (pthread_exit, cancellation) unwinds on: swallowing that aborts.
  while (!rt->ctx.stopped()) {
    try {
      rt->ctx.run();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
}

void stand_in_main(Runtime* rt) {
  thread_role::set(thread_role::Role::Worker, rt);
  for (;;) {
    {
      std::lock_guard lk(rt->stand_mu);
      if (rt->stand_ins > rt->waiting_workers) {
        --rt->stand_ins;
        return;
      }
    }
    try {
      rt->ctx.run_one_for(std::chrono::milliseconds(20));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
}

// While a worker thread waits inside block_on, a stand-in thread serves the
// queue in its place.
class StandIn {
 public:
  explicit StandIn(Runtime* rt) : rt_(rt) {
    if (!rt_) return;
    std::lock_guard lk(rt_->stand_mu);
    ++rt_->waiting_workers;
    if (rt_->stand_ins < rt_->waiting_workers) {
      try {
        std::thread(&stand_in_main, rt_).detach();
        ++rt_->stand_ins;
      } catch (const std::system_error&) {
        // No thread to be had: carry on with the workers left.
      }
    }
  }
  ~StandIn() {
    if (!rt_) return;
    std::lock_guard lk(rt_->stand_mu);
    --rt_->waiting_workers;
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  Runtime* rt_;
};

Runtime* build(Globals& g, unsigned fail, const std::string& why) {
  g.attempts.fetch_add(1);
  const std::size_t n = worker_count(reported_processors());
  std::unique_ptr<Runtime> rt;
  std::vector<std::thread> started;
  try {
    rt = std::make_unique<Runtime>(n);
    for (std::size_t i = 0; i < n; ++i) {
      started.emplace_back(&run_worker, rt.get());
      if (fail) throw std::runtime_error(why);
    }
  } catch (const std::exception& e) {
    if (rt) {
      rt->guard.reset();
      rt->ctx.stop();
    }
    for (auto& t : started) t.join();
    throw qv::InternalFault(fmt::format("runtime build failed: {}", e.what()));
  }
  for (auto& t : started) t.detach();
  g.successes.fetch_add(1);
  return rt.release();
}

Runtime& runtime() {
  Globals& g = globals();
  if (auto* rt = g.runtime.load(std::memory_order_acquire)) return *rt;
  std::unique_lock lk(g.mu);
  for (;;) {
    if (auto* rt = g.runtime.load(std::memory_order_acquire)) return *rt;
    if (!g.building) break;
    g.cv.wait(lk);
  }
  g.building = true;
  unsigned fail = 0;
  std::string why;
  if (g.fail_builds) {
    --g.fail_builds;
    fail = 1;
    why = g.fail_why;
  }
  lk.unlock();
  Runtime* rt = nullptr;
  try {
    rt = build(g, fail, why);
  } catch (...) {
    lk.lock();
    g.building = false;
    g.cv.notify_all();
    throw;
  }
  lk.lock();
  g.runtime.store(rt, std::memory_order_release);
  g.building = false;
  g.cv.notify_all();
  return *rt;
}

}  // namespace

std::size_t worker_count(std::size_t reported) noexcept {
  if (reported == 0) return 4;
  return reported < 2 ? 2 : reported;
}

std::size_t reported_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

asio::io_context& context() { return runtime().ctx; }

bool is_built() noexcept {
  auto* g = g_globals.load(std::memory_order_acquire);
  return g && g->runtime.load(std::memory_order_acquire) != nullptr;
}

asio::any_io_executor make_executor() { return detail::mark_with_current_driver(asio::make_strand(context())); }

bool on_worker_thread() noexcept { return thread_role::current() == thread_role::Role::Worker; }

bool on_blocking_thread() noexcept { return thread_role::current() == thread_role::Role::Blocking; }

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(make_executor(), detail::start_later(std::move(task)), asio::detached);
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const qv::Error& x) {
    return x.kind() == qv::ErrorKind::Cancelled;
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

namespace {

// A driving thread's context only queues handlers: every I/O object of an
// operation is bound to the runtime's context (see OwningExecutor). One
// that got here anyway would be used after the thread ends, so a context
// destroyed with I/O services started on it stops the process loudly.
// Counted by hand: the executors that own it must fit in an
// any_io_executor's inline storage (no allocation per call).
struct DrivingContext {
  asio::io_context ctx{1};
  DrivingLoad load;
  std::atomic<std::size_t> refs{0};
};

void destroy_driver_context(DrivingContext* dc) {
  if (asio::has_service<asio::detail::reactor>(dc->ctx)) {
    std::fputs("quorvane: a driving thread's context was destroyed with I/O objects registered on it\n", stderr);
    std::abort();
  }
  delete dc;
}

// One owner of a DrivingContext.
class ContextRef {
 public:
  explicit ContextRef(DrivingContext* dc) noexcept : dc_(dc) { retain(); }
  ContextRef(const ContextRef& o) noexcept : dc_(o.dc_) { retain(); }
  ContextRef(ContextRef&& o) noexcept : dc_(o.dc_) { o.dc_ = nullptr; }
  ContextRef& operator=(const ContextRef& o) noexcept {
    if (dc_ != o.dc_) {
      drop();
      dc_ = o.dc_;
      retain();
    }
    return *this;
  }
  ContextRef& operator=(ContextRef&& o) noexcept {
    if (this != &o) {
      drop();
      dc_ = o.dc_;
      o.dc_ = nullptr;
    }
    return *this;
  }
  ~ContextRef() { drop(); }
  DrivingContext* get() const noexcept { return dc_; }
  DrivingContext* operator->() const noexcept { return dc_; }
  explicit operator bool() const noexcept { return dc_ != nullptr; }

 private:
  void retain() noexcept {
    if (dc_) dc_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void drop() noexcept {
    if (dc_ && dc_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_driver_context(dc_);
    dc_ = nullptr;
  }
  DrivingContext* dc_;
};

// The executor of a block_on call: queues handlers on the driving context
// and keeps it alive (a thread that posts a completion after the driving
// thread ended, or holds work on the context until its post is done, still
// finds it; the context is released last, after the work the executor may
// hold on it). It keeps the context's load (see Driver::alone), runs each
// handler with inline blocking work allowed, and reports the runtime's
// context so that I/O objects made from it live on the runtime and not on
// the driving thread's context (which ends with that thread).
template <class Ex>
class OwningExecutor {
 public:
  OwningExecutor(ContextRef ctx, Ex ex, asio::execution_context* io) noexcept
      : ctx_(std::move(ctx)), ex_(std::move(ex)), io_(io) {
    hold();
  }
  OwningExecutor(const OwningExecutor& o) noexcept : ctx_(o.ctx_), ex_(o.ex_), io_(o.io_) { hold(); }
  OwningExecutor(OwningExecutor&& o) noexcept : ctx_(std::move(o.ctx_)), ex_(std::move(o.ex_)), io_(o.io_) {}
  // The old executor lets go of its work before its context is dropped.
  OwningExecutor& operator=(const OwningExecutor& o) noexcept {
    if (this != &o) {
      release();
      ex_ = o.ex_;
      ctx_ = o.ctx_;
      io_ = o.io_;
      hold();
    }
    return *this;
  }
  OwningExecutor& operator=(OwningExecutor&& o) noexcept {
    if (this != &o) {
      release();
      ex_ = std::move(o.ex_);
      ctx_ = std::move(o.ctx_);
      io_ = o.io_;
    }
    return *this;
  }
  ~OwningExecutor() { release(); }

  template <class F>
  void execute(F&& f) const {
    DrivingLoad* load = &ctx_->load;
    load->queued.fetch_add(1, std::memory_order_seq_cst);
    ex_.execute([load, f = std::forward<F>(f)]() mutable {
      load->queued.fetch_sub(1, std::memory_order_relaxed);
      InlineScope allow(Inline::Allow);
      std::move(f)();
    });
    wake_if_idle(*load);
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *io_; }
  asio::execution_context& query(asio::execution::context_as_t<asio::execution_context&>) const noexcept {
    return *io_;
  }
  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Ex&>(), p)) {
    return asio::query(ex_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> OwningExecutor<std::decay_t<decltype(asio::require(std::declval<const Ex&>(), p))>> {
    return {ctx_, asio::require(ex_, p), io_};
  }
  template <class P>
  auto prefer(const P& p) const -> OwningExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Ex&>(), p))>> {
    return {ctx_, asio::prefer(ex_, p), io_};
  }
  friend bool operator==(const OwningExecutor& a, const OwningExecutor& b) noexcept {
    return a.ex_ == b.ex_ && a.io_ == b.io_;
  }
  friend bool operator!=(const OwningExecutor& a, const OwningExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class OwningExecutor;

  bool tracked() const noexcept {
    return asio::query(ex_, asio::execution::outstanding_work) == asio::execution::outstanding_work.tracked;
  }
  void hold() noexcept {
    if (ctx_ && tracked()) ctx_->load.tracked.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (ctx_ && tracked()) ctx_->load.tracked.fetch_sub(1, std::memory_order_relaxed);
  }

  ContextRef ctx_;  // first: dropped after ex_ has let go of its work
  Ex ex_;
  asio::execution_context* io_;
};

static_assert(sizeof(OwningExecutor<asio::io_context::executor_type>) <= sizeof(asio::any_io_executor::object_type),
              "a block_on executor must fit an any_io_executor without an allocation");

// The driving contexts of one thread: one per nesting level, reused by
// later calls on this thread (the executors handed out keep a context alive
// beyond the thread). Reached through one call, so that a block_on call
// looks the thread-local up once.
struct DriverContexts {
  std::vector<ContextRef> levels;
  std::size_t depth = 0;
};

thread_local DriverContexts t_contexts;

[[gnu::noinline]] DriverContexts& driver_contexts() noexcept { return t_contexts; }

}  // namespace

void block_on_void(asio::awaitable<void> op, const std::function<bool()>* interrupted) {
  Runtime& rt = runtime();  // builds it when needed: the tasks the operation starts run there
  // A worker waiting here hands its duty to a stand-in of its own runtime.
  StandIn stand_in(on_worker_thread() ? static_cast<Runtime*>(thread_role::runtime()) : nullptr);
  // The operation is driven on this thread by a context of its own, so the
  // normal path costs no thread hand-off: completions from the runtime, the
  // blocking pool or the HTTP engine are posted here.
  DriverContexts& contexts = driver_contexts();
  if (contexts.levels.size() <= contexts.depth) contexts.levels.emplace_back(new DrivingContext);
  ContextRef held = contexts.levels[contexts.depth];
  asio::io_context& ctx = held->ctx;
  DrivingLoad& load = held->load;
  ++contexts.depth;
  struct Leave {
    DriverContexts& contexts;
    ~Leave() { --contexts.depth; }
  } leave{contexts};
  Driver* parent = current_driver();
  auto driver = std::make_shared<Driver>(ctx, (parent ? parent->depth() : 0) + 1, &load);
  DriverScope scope(driver.get());
  // Work first, then restart: a waker of an earlier call that drops its
  // hold on the context only now must not stop this call's run.
  auto guard = asio::make_work_guard(ctx);
  ctx.restart();
  const asio::any_io_executor ex(
      OwningExecutor<asio::io_context::executor_type>(std::move(held), ctx.get_executor(), &rt.ctx));
  bool done = false;
  std::exception_ptr error;
  asio::cancellation_signal cancel;
  asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  // What the operation's start holds; work beyond it is a sibling's.
  driver->set_own_work(load.tracked.load(std::memory_order_relaxed));
  // A thread that drops its hold on this context late (an earlier call's
  // waker) may stop it after this call restarted it: Asio counts the work
  // down and stops in two steps. Our own guard keeps work here, so a stop
  // is always such a stale one, and the run goes on.
  auto resume_if_stopped = [&] {
    if (!done && ctx.stopped()) ctx.restart();
  };
  IdleWork* idle = idle_work();
  using clock = std::chrono::steady_clock;
  // One turn of the loop: a queued handler, else idle work (which returns
  // as soon as a handler is queued), else a sleep until one is. With
  // nothing to check meanwhile (`until` is max) the sleep has no end: every
  // post here wakes it, in the idle work as in run_one.
  auto turn = [&](clock::time_point until) {
    if (idle) {
      const std::size_t ran = ctx.poll_one();
      resume_if_stopped();
      if (done) return;
      if (ran && !idle->waiting_here()) return;
      if (idle->run(load, until)) return;
      if (ran) return;
    }
    if (until == clock::time_point::max())
      ctx.run_one();
    else
      ctx.run_one_until(until);
  };
  if (!interrupted) {
    while (!done) {
      turn(clock::time_point::max());
      resume_if_stopped();
    }
  } else {
    // Most operations are done within their first few handlers: those read
    // no clock (a read costs a twentieth of a whole call here). Only a few:
    // an operation that never waits must still meet the interrupt checks.
    constexpr int kUncheckedHandlers = 16;
    for (int i = 0; i < kUncheckedHandlers && !done; ++i) {
      const std::size_t ran = ctx.poll_one();
      resume_if_stopped();
      if (!ran) break;
    }
    auto next_check = done ? clock::time_point() : clock::now() + kInterruptCheckEvery;
    bool cancelled = false;
    while (!done) {
      turn(next_check);
      resume_if_stopped();
      if (done || cancelled || clock::now() < next_check) continue;
      next_check = clock::now() + kInterruptCheckEvery;
      if ((*interrupted)()) {
        cancelled = true;
        cancel.emit(asio::cancellation_type::all);
      }
    }
  }
  guard.reset();
  driver->retire();
  ctx.poll();  // what the operation left ready (clean-ups) runs now
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

std::size_t stack_room() noexcept {
  // The lowest usable address of this thread's stack, read once per thread.
  thread_local const char* low = [] () -> const char* {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* addr = nullptr;
    std::size_t size = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_destroy(&attr);
    return ok ? static_cast<const char*>(addr) : nullptr;
  }();
  if (!low) return std::size_t{8} << 20;
  char here;
  const char* sp = &here;
  return sp > low ? static_cast<std::size_t>(sp - low) : 0;
}

bool driving_block_on() noexcept { return detail::driver_contexts().depth > 0; }

asio::io_context* detail::driving_context() noexcept {
  detail::DriverContexts& c = detail::driver_contexts();
  return c.depth ? &c.levels[c.depth - 1]->ctx : nullptr;
}

std::size_t nesting_depth() noexcept {
  detail::Driver* d = detail::current_driver();
  return d ? d->depth() : 0;
}

namespace testing {

void fail_next_builds(unsigned count, std::string why) {
  Globals& g = globals();
  std::lock_guard lk(g.mu);
  g.fail_builds = count;
  g.fail_why = std::move(why);
}

std::uint64_t build_attempts() noexcept { return globals().attempts.load(); }

std::uint64_t builds_succeeded() noexcept { return globals().successes.load(); }

void forget_runtime() {
  Globals& g = globals();
  std::unique_lock lk(g.mu);
  g.cv.wait(lk, [&] { return !g.building; });
  g.runtime.store(nullptr, std::memory_order_release);
}

std::size_t stand_in_workers() noexcept {
  auto* g = g_globals.load(std::memory_order_acquire);
  Runtime* rt = g ? g->runtime.load(std::memory_order_acquire) : nullptr;
  if (!rt) return 0;
  std::lock_guard lk(rt->stand_mu);
  return rt->stand_ins;
}

}  // namespace testing

}  // namespace qv::rt
