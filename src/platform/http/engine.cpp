// The curl threads: each drives a multi handle of its own (a shard).
// Other threads hand a shard commands through its queue and wake its
// driver through an eventfd in the shard's epoll set.
//
// curl's socket interface, not curl_multi_perform and curl_multi_poll: those
// walk every transfer of the multi on each pass, so a burst of thousands of
// connections costs the square of its size; here a pass costs what is ready.
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/error.hpp"
#include "http/transfer.hpp"
#include "rt/driver.hpp"
#include "rt/growth.hpp"
#include "rt/runtime.hpp"

namespace qv::http::detail {

namespace {

enum class Op { Add, Unpause, Abort };

struct Command {
  Op op;
  std::shared_ptr<Transfer> transfer;
};

// Slack before the engine itself ends a transfer that curl has not timed
// out (a paused transfer is not always checked by curl).
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

std::string scrubbed(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t pos; (pos = text.find(secret)) != std::string::npos;) text.replace(pos, secret.size(), "…");
  return text;
}

HttpError error_from(CURLcode rc, Transfer& t) {
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text = scrubbed(std::move(text), t.scrub);
  HttpError::Kind kind = HttpError::Kind::Transport;
  if (rc == CURLE_OPERATION_TIMEDOUT) kind = HttpError::Kind::Timeout;
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) kind = HttpError::Kind::InvalidRequest;
  bool coded;
  {
    std::lock_guard lock(t.mutex);
    coded = coded_reply(t.headers);
  }
  if (rc == CURLE_OUT_OF_MEMORY && coded) {
    // curl decodes a whole network read at once and holds what a paused
    // reader has not taken, up to kPauseHold: a reply that decodes past
    // that (a br or zstd bomb) is too large, not a broken transfer.
    return HttpError(HttpError::Kind::TooLarge,
                     fmt::format("response body decodes to more than {} bytes ahead of its reader", kPauseHold));
  }
  return HttpError(kind, std::move(text));
}

void release_easy(Transfer& t) {
  if (t.easy) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  if (t.mime) curl_mime_free(t.mime);
  t.mime = nullptr;
  if (t.header_list) curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
}

}  // namespace

Transfer::~Transfer() { release_easy(*this); }

namespace {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Resumption always goes through the reader's executor, never inline.
void post_to(const boost::asio::any_io_executor& ex, Handler h, boost::system::error_code ec) {
  boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// Wake-ups the curl thread gathers during one turn of its loop. Posting each
// one would wake an idle runtime thread per completion; instead one posted
// job per execution context hands them all on as continuations of itself.
struct PendingWake {
  Handler handler;
  boost::asio::any_io_executor executor;
};
thread_local std::vector<PendingWake>* t_gathered = nullptr;

void flush_gathered(std::vector<PendingWake>& gathered) {
  while (!gathered.empty()) {
    auto* context = &boost::asio::query(gathered.front().executor, boost::asio::execution::context);
    std::vector<PendingWake> group;
    std::vector<PendingWake> rest;
    for (auto& w : gathered) {
      (&boost::asio::query(w.executor, boost::asio::execution::context) == context ? group : rest)
          .push_back(std::move(w));
    }
    gathered.swap(rest);
    auto first = group.front().executor;
    boost::asio::post(first, [group = std::move(group)]() mutable {
      for (auto& w : group) {
        boost::asio::defer(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      }
    });
  }
}

}  // namespace

void Transfer::notify() {
  std::optional<Handler> h;
  boost::asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex);
    if (!waiter) {
      signalled = true;
      return;
    }
    h = std::move(waiter);
    waiter.reset();
    ex = std::move(waiter_executor);
  }
  if (t_gathered) {
    t_gathered->push_back(PendingWake{std::move(*h), std::move(ex)});
    return;
  }
  post_to(ex, std::move(*h), {});
}

boost::asio::awaitable<void> wait_for_signal(std::shared_ptr<Transfer> t) {
  auto initiate = [t](auto handler) {
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    // Wrapping the handler chains a cancellation state of its own onto the
    // coroutine's slot, so the cancellation hook goes on the wrapper's slot.
    Handler h(std::move(handler));
    std::unique_lock lock(t->mutex);
    if (t->signalled) {
      t->signalled = false;
      lock.unlock();
      post_to(ex, std::move(h), {});
      return;
    }
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t)](boost::asio::cancellation_type) {
        auto t = weak.lock();
        if (!t) return;
        std::optional<Handler> h;
        boost::asio::any_io_executor ex;
        {
          std::lock_guard lock(t->mutex);
          if (!t->waiter) return;  // already woken
          h = std::move(t->waiter);
          t->waiter.reset();
          ex = std::move(t->waiter_executor);
        }
        post_to(ex, std::move(*h), boost::asio::error::operation_aborted);
      });
    }
    // The engine thread posts the wake-up and drops its copy of the
    // executor afterwards: holding work on the waiter's context until then
    // keeps that context's run() from returning (and its owner from
    // destroying it) while the engine still touches it.
    t->waiter_executor = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    t->waiter.emplace(std::move(h));
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiate), token);
  if (ec) throw qv::Error::cancelled();
}

// A shard's multi handle is driven by one thread at a time: its curl
// thread, or (the first shard only) a thread waiting in block_on with
// nothing of its own queued (see rt::detail::IdleWork), so that a reply to
// a waiting caller is read on the caller's thread with no hand-off.
// Everything below the mutex's fields belongs to whoever drives.
struct Shard {
  enum class Driver { None, Engine, Borrower };

  // Throws HttpError Build when the multi handle or a descriptor cannot be had.
  Shard();
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  CURLM* multi = nullptr;
  // The sockets curl asks to watch, and `poke_fd`, which wakes a driver
  // asleep on them.
  int epoll_fd = -1;
  int poke_fd = -1;
  std::mutex mutex;
  // The curl thread sleeps on both: `wake_fd` (an eventfd) when it is
  // called, `takeover_fd` (a timer) once work a borrower left behind has
  // waited kTakeover. A borrower that comes back first disarms the timer,
  // so a thread that keeps returning to its transfers costs no wake here.
  int wake_fd = -1;
  int takeover_fd = -1;
  bool takeover_armed = false;
  std::vector<Command> queue;
  Driver driver = Driver::None;
  // The curl thread has been told to drive (it stays asleep otherwise
  // while a borrower may come back to the work).
  bool engine_called = false;
  // The last driver left work behind, and when.
  bool left_by_borrower = false;
  std::chrono::steady_clock::time_point left_at{};
  // The curl thread sleeps on its descriptors (a write to wake_fd reaches it).
  bool engine_asleep = false;
  // Size of `active`, readable under `mutex` by whoever does not drive.
  std::size_t active_count = 0;
  // Threads in drive_or_wait asleep while another thread drives.
  std::size_t waiting_elsewhere = 0;
  // Transfers handed over and not yet finished (any thread reads it to
  // pick a shard).
  std::atomic<std::size_t> in_flight{0};

  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Transfer>>;
  struct Active {
    std::shared_ptr<Transfer> transfer;
    std::optional<Deadlines::iterator> deadline;
  };
  std::unordered_map<CURL*, Active> active;
  // The engine's own end for each transfer with a deadline, soonest first:
  // a pass looks only at the due ones, not at every transfer in flight.
  Deadlines deadlines;
  std::vector<Command> batch;
  // Sockets found ready by the last wait, for the next pass; and when curl
  // wants its timeout action.
  std::vector<epoll_event> ready;
  std::optional<std::chrono::steady_clock::time_point> curl_due;

  bool has_work_locked() const { return !queue.empty() || active_count > 0; }

  // `here`: handed over by a thread that will drive this shard itself.
  void push(Op op, std::shared_ptr<Transfer> transfer, bool here);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error);
  // One pass over commands, curl and overdue transfers; returns how long
  // the driver may then wait on the sockets.
  int turn(bool borrowed);
  // The driver waits up to `timeout_ms` (0: only looks) for a socket, a
  // poke or the timeout; what is ready goes to the next pass.
  void wait_sockets(int timeout_ms);
  // Wakes whoever waits in wait_sockets.
  void poke() noexcept;
  // A borrower stops driving.
  void release();
  // Work is left for a borrower to come back to; the timer calls the curl
  // thread if none has by kTakeover.
  void leave_work_locked();
  void disarm_takeover_locked();
  void call_engine_thread();
  // The curl thread waits for a call or the takeover timer.
  void sleep_until_called();
  // The curl thread's loop.
  [[noreturn]] void run();
};

struct Engine::Impl {
  // The first is the one block_on threads drive; leaked with the engine.
  std::vector<Shard*> shards;

  Shard& pick() const noexcept {
    Shard* best = shards.front();
    std::size_t least = best->in_flight.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < shards.size() && least > 0; ++i) {
      const std::size_t n = shards[i]->in_flight.load(std::memory_order_relaxed);
      if (n < least) {
        best = shards[i];
        least = n;
      }
    }
    return *best;
  }
  bool owns(const Shard* s) const noexcept { return std::find(shards.begin(), shards.end(), s) != shards.end(); }
};

struct EngineAccess {
  static Shard& primary(Engine& e) { return *e.impl_->shards.front(); }
};

namespace {

// A driving thread that handed a transfer over and has not driven since.
thread_local bool t_handed_here = false;
// Event loops of its own the thread runs (PrivateLoop): a transfer handed
// over inside one is driven by that loop, not by a block_on beneath it.
thread_local unsigned t_private_loops = 0;

std::atomic<std::uint64_t> g_engine_turns{0};
std::atomic<std::uint64_t> g_borrowed_turns{0};
std::atomic<std::uint64_t> g_idle_wakes{0};

}  // namespace

PrivateLoop::PrivateLoop() noexcept { ++t_private_loops; }
PrivateLoop::~PrivateLoop() { --t_private_loops; }

DriveCounts drive_counts() noexcept {
  return {g_engine_turns.load(), g_borrowed_turns.load(), g_idle_wakes.load()};
}

namespace {

// A borrower leaves the work to the curl thread only after this long:
// the waiting caller usually comes back to it first.
constexpr auto kTakeover = std::chrono::milliseconds(2);

// Transfers in flight on one shard from which its thread, and a runtime
// thread handing it more, ready their malloc heaps for a burst (see
// rt::grow_thread_heap_once): a few calls at a time never pay for it.
constexpr std::size_t kBurst = 64;

// A thread inside block_on, or waiting in a loop of its own, drives the
// first shard itself once it is idle; its curl thread takes a transfer over
// only if that thread has not come to it within kTakeover.
bool drives_here() noexcept { return t_private_loops > 0 || rt::driving_block_on(); }

}  // namespace

void Shard::push(Op op, std::shared_ptr<Transfer> transfer, bool here) {
  bool call_engine = false, wake = false;
  {
    std::lock_guard lock(mutex);
    queue.push_back({op, std::move(transfer)});
    if (driver != Driver::None) {
      wake = true;
    } else if (!here) {
      call_engine = engine_asleep;
      engine_called = true;
    } else {
      leave_work_locked();
    }
  }
  if (here) t_handed_here = true;
  if (call_engine) call_engine_thread();
  if (wake) poke();
}

void Shard::leave_work_locked() {
  left_by_borrower = true;
  left_at = std::chrono::steady_clock::now();
  // Armed after reading left_at: it fires no sooner than the takeover is due.
  itimerspec spec{};
  spec.it_value.tv_nsec = std::chrono::nanoseconds(kTakeover).count();
  timerfd_settime(takeover_fd, 0, &spec, nullptr);
  takeover_armed = true;
}

void Shard::disarm_takeover_locked() {
  if (!takeover_armed) return;
  itimerspec spec{};
  timerfd_settime(takeover_fd, 0, &spec, nullptr);
  takeover_armed = false;
}

void Shard::call_engine_thread() {
  const std::uint64_t one = 1;
  while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Shard::sleep_until_called() {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {takeover_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  std::uint64_t count;
  for (int fd : {wake_fd, takeover_fd})
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void Shard::finish(const std::shared_ptr<Transfer>& t, std::optional<HttpError> error) {
  curl_multi_remove_handle(multi, t->easy);
  if (auto it = active.find(t->easy); it != active.end()) {
    if (it->second.deadline) deadlines.erase(*it->second.deadline);
    active.erase(it);
    in_flight.fetch_sub(1, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(t->mutex);
    if (!t->head_done && !error) {
      // A reply whose head never came through the header callback.
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = static_cast<int>(code);
      t->headers = std::move(t->pending_headers);
      t->head_done = true;
    }
    t->finished = true;
    if (error && !t->error) t->error = std::move(error);
  }
  release_easy(*t);
  t->notify();
}

int Shard::turn(bool borrowed) {
  (borrowed ? g_borrowed_turns : g_engine_turns).fetch_add(1, std::memory_order_relaxed);
  std::vector<PendingWake> gathered;
  // The wake-ups gathered so far go out however the pass ends.
  struct Gathering {
    std::vector<PendingWake>& gathered;
    std::vector<PendingWake>* saved = t_gathered;
    explicit Gathering(std::vector<PendingWake>& g) : gathered(g) { t_gathered = &g; }
    ~Gathering() {
      t_gathered = saved;
      try {
        flush_gathered(gathered);
      } catch (...) {
      }
    }
  } gathering(gathered);
  {
    std::lock_guard lock(mutex);
    batch.swap(queue);
    if (borrowed) engine_called = false;  // the borrower took what it was called for
  }
  for (auto& cmd : batch) {
    Transfer& t = *cmd.transfer;
    switch (cmd.op) {
      case Op::Add: {
        bool abandoned;
        {
          std::lock_guard lock(t.mutex);
          abandoned = t.abandoned;
        }
        if (abandoned) {
          release_easy(t);
          in_flight.fetch_sub(1, std::memory_order_relaxed);
          break;
        }
        CURLMcode mc = curl_multi_add_handle(multi, t.easy);
        if (mc != CURLM_OK) {
          in_flight.fetch_sub(1, std::memory_order_relaxed);
          {
            std::lock_guard lock(t.mutex);
            t.finished = true;
            t.error = HttpError(HttpError::Kind::Transport, curl_multi_strerror(mc));
          }
          release_easy(t);
          t.notify();
          break;
        }
        Active entry{cmd.transfer, std::nullopt};
        if (t.deadline) entry.deadline = deadlines.emplace(*t.deadline + kDeadlineSlack, cmd.transfer);
        active.emplace(t.easy, std::move(entry));
        break;
      }
      case Op::Unpause: {
        if (!t.easy || !active.count(t.easy)) break;
        {
          std::lock_guard lock(t.mutex);
          t.paused = false;
          t.unpause_requested = false;
        }
        // May call the write callback right away with the held data.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        break;
      }
      case Op::Abort: {
        if (!t.easy || !active.count(t.easy)) break;
        finish(cmd.transfer, HttpError(HttpError::Kind::Transport, "transfer aborted"));
        break;
      }
    }
  }
  batch.clear();

  int running = 0;
  for (const epoll_event& ev : ready) {
    int mask = 0;
    if (ev.events & EPOLLIN) mask |= CURL_CSELECT_IN;
    if (ev.events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
    // Errors are left to curl's own read or write, which says what failed.
    if (ev.events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_IN | CURL_CSELECT_OUT;
    curl_multi_socket_action(multi, ev.data.fd, mask, &running);
  }
  ready.clear();
  // A timeout action may ask for another at once (a new transfer's first
  // step, an unpaused one); a few rounds, then the wait comes back at once.
  for (int round = 0; round < 4 && curl_due && *curl_due <= std::chrono::steady_clock::now(); ++round) {
    curl_due.reset();
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  // Every message first: removing a handle walks the messages still queued.
  std::vector<std::pair<std::shared_ptr<Transfer>, CURLcode>> done;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    done.emplace_back(it->second.transfer, msg->data.result);
  }
  for (auto& [t, rc] : done) {
    std::optional<HttpError> err;
    if (rc != CURLE_OK) err = error_from(rc, *t);
    finish(t, std::move(err));
  }

  // Deadlines curl let pass (paused transfers), and the poll's wait.
  auto now = std::chrono::steady_clock::now();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    auto t = deadlines.begin()->second;
    finish(t, HttpError(HttpError::Kind::Timeout,
                        fmt::format("operation timed out after {} milliseconds", t->timeout_ms)));
  }
  auto wait = std::chrono::milliseconds(1000);
  if (!deadlines.empty())
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - now));

  {
    std::lock_guard lock(mutex);
    active_count = active.size();
  }

  int timeout_ms = static_cast<int>(wait.count());
  if (curl_due) {
    const auto curl_wait = std::chrono::ceil<std::chrono::milliseconds>(*curl_due - now).count();
    timeout_ms = static_cast<int>(std::clamp<long long>(curl_wait, 0, timeout_ms));
  }
  return timeout_ms;
}

void Shard::wait_sockets(int timeout_ms) {
  epoll_event events[256];
  int n;
  while ((n = epoll_wait(epoll_fd, events, 256, timeout_ms)) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == poke_fd) {
      std::uint64_t count;
      while (read(poke_fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      continue;
    }
    ready.push_back(events[i]);
  }
}

void Shard::poke() noexcept {
  const std::uint64_t one = 1;
  while (write(poke_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

namespace {

// curl says which sockets to watch for what; the shard's driver calls it.
int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
  auto& s = *static_cast<Shard*>(userp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  // A socket curl closed without a word left the set with it, and its
  // number may come back: add and modify stand in for each other.
  const int first = socketp ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(s.epoll_fd, first, fd, &ev) < 0) {
    const int other = first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(s.epoll_fd, other, fd, &ev) < 0) return -1;
  }
  if (!socketp) curl_multi_assign(s.multi, fd, &s);
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* userp) {
  auto& s = *static_cast<Shard*>(userp);
  if (timeout_ms < 0)
    s.curl_due.reset();
  else
    s.curl_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

}  // namespace

namespace {

rt::detail::IdleWork& borrowed_driving();

// Leaked on purpose: the thread serves transfers until the process ends.
std::atomic<Engine*> g_engine{nullptr};
std::mutex g_first_start_mu;
std::atomic<std::mutex*> g_start_mu{&g_first_start_mu};

void engine_after_fork_child() {
  // The parent's curl thread does not exist here: the child starts an engine
  // of its own on first use. The old one is leaked, connections included
  // (closing them would write to sockets the parent still uses).
  g_start_mu.store(new std::mutex, std::memory_order_release);
  g_engine.store(nullptr, std::memory_order_release);
}

}  // namespace

Engine& Engine::instance() {
  if (auto* e = g_engine.load(std::memory_order_acquire)) return *e;
  std::lock_guard lock(*g_start_mu.load(std::memory_order_acquire));
  if (auto* e = g_engine.load(std::memory_order_acquire)) return *e;
  static const bool fork_hook = (pthread_atfork(nullptr, nullptr, &engine_after_fork_child), true);
  (void)fork_hook;
  auto* e = new Engine();  // a failed start stores nothing: the next use tries again
  g_engine.store(e, std::memory_order_release);
  rt::detail::set_idle_work(&borrowed_driving());
  return *e;
}

Shard::Shard() {
  multi = curl_multi_init();
  if (!multi) throw HttpError(HttpError::Kind::Build, "curl multi handle could not be created");
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  takeover_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  poke_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ok = wake_fd >= 0 && takeover_fd >= 0 && epoll_fd >= 0 && poke_fd >= 0;
  if (ok) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = poke_fd;
    ok = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, poke_fd, &ev) == 0;
  }
  if (!ok) {
    const int err = errno;
    for (int fd : {wake_fd, takeover_fd, epoll_fd, poke_fd})
      if (fd >= 0) close(fd);
    curl_multi_cleanup(multi);
    throw HttpError(HttpError::Kind::Build,
                    fmt::format("http thread could not get its wake-up descriptors: {}", std::strerror(err)));
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

Shard::~Shard() {
  curl_multi_cleanup(multi);
  for (int fd : {wake_fd, takeover_fd, epoll_fd, poke_fd}) close(fd);
}

namespace {

// One curl thread opens a loopback connection and sends on it in ~0.15 ms
// of its own CPU time, most of it the kernel's, so a burst of thousands
// needs several: three for every four CPUs (measured: 5,000 calls on 8
// CPUs finish 10-20% sooner than with one for every two). At least two,
// so that the first shard's driver (a waiting caller) never holds up what
// other threads hand over. Idle ones only sleep.
std::size_t shard_target() noexcept {
  const std::size_t cpus = rt::reported_processors();
  return std::clamp<std::size_t>(cpus * 3 / 4, 2, 8);
}

// A started shard, or null when it could not start (`required` throws instead).
Shard* start_shard(bool required) {
  std::unique_ptr<Shard> shard;
  try {
    shard = std::make_unique<Shard>();
    Shard* s = shard.get();
    std::thread([s] { s->run(); }).detach();
  } catch (const HttpError&) {
    if (required) throw;
    return nullptr;
  } catch (const std::exception& e) {
    if (required) throw HttpError(HttpError::Kind::Build, fmt::format("http thread could not start: {}", e.what()));
    return nullptr;
  }
  return shard.release();
}

}  // namespace

Engine::Engine() : impl_(new Impl()) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
  try {
    if (global != CURLE_OK)
      throw HttpError(HttpError::Kind::Build, fmt::format("curl init failed: {}", curl_easy_strerror(global)));
    // Done at import already, unless this is a forked child (its table is
    // sized to what it has open) or the module was imported on a thread.
    rt::grow_descriptor_table(rt::kDescriptorTable);
    impl_->shards.push_back(start_shard(true));
  } catch (...) {
    delete impl_;
    throw;
  }
  // Fewer shards than asked for still serve every transfer.
  for (std::size_t i = 1, n = shard_target(); i < n; ++i)
    if (Shard* s = start_shard(false)) impl_->shards.push_back(s);
}

std::size_t Engine::shard_count() const noexcept { return impl_->shards.size(); }

void Engine::submit(std::shared_ptr<Transfer> transfer) {
  const bool here = drives_here();
  Shard& s = here ? *impl_->shards.front() : impl_->pick();
  const std::size_t n = s.in_flight.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n >= kBurst && rt::on_worker_thread()) rt::grow_thread_heap_once(rt::kThreadHeap);
  transfer->shard.store(&s, std::memory_order_release);
  s.push(Op::Add, std::move(transfer), here);
}

void Engine::unpause(std::shared_ptr<Transfer> transfer) {
  Shard* s = transfer->shard.load(std::memory_order_acquire);
  // Not handed over, or handed to the engine of a parent process.
  if (!s || !impl_->owns(s)) return;
  s->push(Op::Unpause, std::move(transfer), s == impl_->shards.front() && drives_here());
}

void Engine::abort(std::shared_ptr<Transfer> transfer) {
  Shard* s = transfer->shard.load(std::memory_order_acquire);
  if (!s || !impl_->owns(s)) return;
  s->push(Op::Abort, std::move(transfer), s == impl_->shards.front() && drives_here());
}

void Shard::run() {
  pthread_setname_np(pthread_self(), "quorvane-http");
  Shard& s = *this;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // Asleep while there is nothing to do, while a borrower drives, and for
    // kTakeover after one left work behind, in case it comes back to it
    // (the takeover timer is armed then: leave_work_locked).
    for (bool woke = false;; woke = true) {
      if (s.driver == Driver::None && s.has_work_locked()) {
        const bool due = std::chrono::steady_clock::now() >= s.left_at + kTakeover;
        if (s.engine_called || !s.left_by_borrower || due) break;
      } else if (s.driver == Driver::None) {
        s.engine_called = false;
      }
      if (woke) g_idle_wakes.fetch_add(1, std::memory_order_relaxed);
      s.engine_asleep = true;
      lock.unlock();
      s.sleep_until_called();
      lock.lock();
      s.engine_asleep = false;
    }
    s.disarm_takeover_locked();
    s.driver = Driver::Engine;
    s.engine_called = false;
    s.left_by_borrower = false;
    lock.unlock();
    if (s.in_flight.load(std::memory_order_relaxed) >= kBurst) rt::grow_thread_heap_once(rt::kThreadHeap);
    const int timeout_ms = s.turn(false);
    // With no transfer left the multi is let go at once, for a waiting
    // thread to take.
    if (!s.active.empty()) s.wait_sockets(timeout_ms);
    lock.lock();
    s.driver = Driver::None;
  }
}

namespace {

// Takes the multi for the calling thread and drives it until `stop()` holds
// after a pass, no transfer is left or `until` passes; false when another
// thread drives it or there was nothing to drive. `idle_waiting`, when
// given, is set while the thread may sleep on the sockets.
template <class Stop>
bool borrow_and_drive(std::chrono::steady_clock::time_point until, Stop&& stop,
                      std::atomic<bool>* idle_waiting) {
  t_handed_here = false;
  Engine* e = g_engine.load(std::memory_order_acquire);
  if (!e) return false;
  Shard& s = EngineAccess::primary(*e);
  {
    std::lock_guard lock(s.mutex);
    if (s.driver != Shard::Driver::None || !s.has_work_locked()) return false;
    s.driver = Shard::Driver::Borrower;
    s.disarm_takeover_locked();
  }
  // Set before the queue is looked at: a post after this wakes the poll.
  if (idle_waiting) idle_waiting->store(true, std::memory_order_seq_cst);
  // Let go however the passes end: a multi left borrowed would stop every transfer.
  struct LetGo {
    Shard& s;
    std::atomic<bool>* idle_waiting;
    ~LetGo() {
      if (idle_waiting) idle_waiting->store(false, std::memory_order_relaxed);
      s.release();
    }
  } let_go{s, idle_waiting};
  // Nothing may escape into the waiter's loop: a failed pass is tried again.
  try {
    for (;;) {
      const int timeout_ms = s.turn(true);
      if (stop()) break;
      {
        std::lock_guard lock(s.mutex);
        if (!s.has_work_locked()) break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      const auto room = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int wait_ms = static_cast<int>(std::min<long long>(timeout_ms, room));
      s.wait_sockets(std::max(wait_ms, 0));
    }
  } catch (...) {
  }
  return true;
}

// Lets a thread waiting in block_on drive the transfers while it has
// nothing else to run.
class BorrowedDriving final : public rt::detail::IdleWork {
 public:
  bool waiting_here() const noexcept override { return t_handed_here; }

  bool run(rt::detail::DrivingLoad& load, std::chrono::steady_clock::time_point until) override {
    auto handler_queued = [&load] { return load.queued.load(std::memory_order_seq_cst) > 0; };
    return borrow_and_drive(until, handler_queued, &load.idle_waiting);
  }

  void wake() noexcept override {
    if (Engine* e = g_engine.load(std::memory_order_acquire)) EngineAccess::primary(*e).poke();
  }
};

BorrowedDriving g_borrowed;

}  // namespace

namespace {
rt::detail::IdleWork& borrowed_driving() { return g_borrowed; }

}  // namespace

void drive_or_wait(std::chrono::steady_clock::time_point until, const std::function<bool()>& ready,
                   const std::function<void()>& wait) {
  if (borrow_and_drive(until, ready, nullptr)) return;
  Shard& s = EngineAccess::primary(Engine::instance());
  bool counted = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.driver != Shard::Driver::None) {
      ++s.waiting_elsewhere;
      counted = true;
    } else if (s.has_work_locked()) {
      return;  // let go just now: take it
    }
  }
  struct Uncount {
    Shard& s;
    bool counted;
    ~Uncount() {
      if (!counted) return;
      std::lock_guard lock(s.mutex);
      --s.waiting_elsewhere;
    }
  } uncount{s, counted};
  wait();
}

void Shard::release() {
  bool call = false;
  {
    std::lock_guard lock(mutex);
    driver = Driver::None;
    if (!has_work_locked()) return;
    if (waiting_elsewhere == 0) {
      leave_work_locked();
      return;
    }
    // A loop asleep on another thread's driving would wait out the takeover.
    engine_called = true;
    call = engine_asleep;
  }
  if (call) call_engine_thread();
}

}  // namespace qv::http::detail
