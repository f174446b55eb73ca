// The curl thread: one multi handle, driven only from here. Other threads
// hand it commands through a queue and wake it with curl_multi_wakeup.
#include <pthread.h>

#include <algorithm>
#include <atomic>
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

HttpError error_from(CURLcode rc, const Transfer& t) {
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text = scrubbed(std::move(text), t.scrub);
  HttpError::Kind kind = HttpError::Kind::Transport;
  if (rc == CURLE_OPERATION_TIMEDOUT) kind = HttpError::Kind::Timeout;
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) kind = HttpError::Kind::InvalidRequest;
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

struct Engine::Impl {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<Command> queue;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  void push(Op op, std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      queue.push_back({op, std::move(transfer)});
    }
    curl_multi_wakeup(multi);
  }
};

namespace {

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
  return *e;
}

Engine::Engine() : impl_(new Impl()) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
  if (global != CURLE_OK) {
    delete impl_;
    throw HttpError(HttpError::Kind::Build, fmt::format("curl init failed: {}", curl_easy_strerror(global)));
  }
  impl_->multi = curl_multi_init();
  if (!impl_->multi) {
    delete impl_;
    throw HttpError(HttpError::Kind::Build, "curl multi handle could not be created");
  }
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::exception& e) {
    curl_multi_cleanup(impl_->multi);
    delete impl_;
    throw HttpError(HttpError::Kind::Build, fmt::format("http thread could not start: {}", e.what()));
  }
}

void Engine::submit(std::shared_ptr<Transfer> transfer) { impl_->push(Op::Add, std::move(transfer)); }

void Engine::unpause(std::shared_ptr<Transfer> transfer) { impl_->push(Op::Unpause, std::move(transfer)); }

void Engine::abort(std::shared_ptr<Transfer> transfer) { impl_->push(Op::Abort, std::move(transfer)); }

void Engine::run() {
  pthread_setname_np(pthread_self(), "quorvane-http");
  Impl& s = *impl_;

  auto finish = [&](const std::shared_ptr<Transfer>& t, std::optional<HttpError> error) {
    curl_multi_remove_handle(s.multi, t->easy);
    s.active.erase(t->easy);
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
  };

  std::vector<Command> batch;
  std::vector<PendingWake> gathered;
  t_gathered = &gathered;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      batch.swap(s.queue);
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
            break;
          }
          CURLMcode mc = curl_multi_add_handle(s.multi, t.easy);
          if (mc != CURLM_OK) {
            {
              std::lock_guard lock(t.mutex);
              t.finished = true;
              t.error = HttpError(HttpError::Kind::Transport, curl_multi_strerror(mc));
            }
            release_easy(t);
            t.notify();
            break;
          }
          s.active.emplace(t.easy, cmd.transfer);
          break;
        }
        case Op::Unpause: {
          if (!t.easy || !s.active.count(t.easy)) break;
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
          if (!t.easy || !s.active.count(t.easy)) break;
          finish(cmd.transfer, HttpError(HttpError::Kind::Transport, "transfer aborted"));
          break;
        }
      }
    }
    batch.clear();

    int running = 0;
    curl_multi_perform(s.multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = s.active.find(msg->easy_handle);
      if (it == s.active.end()) continue;
      auto t = it->second;
      CURLcode rc = msg->data.result;
      std::optional<HttpError> err;
      if (rc != CURLE_OK) err = error_from(rc, *t);
      finish(t, std::move(err));
    }

    // Deadlines curl let pass (paused transfers), and the poll's wait.
    auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<Transfer>> overdue;
    for (auto& [easy, t] : s.active) {
      if (!t->deadline) continue;
      auto due = *t->deadline + kDeadlineSlack;
      if (due <= now)
        overdue.push_back(t);
      else
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
    }
    for (auto& t : overdue)
      finish(t, HttpError(HttpError::Kind::Timeout,
                          fmt::format("operation timed out after {} milliseconds", t->timeout_ms)));

    flush_gathered(gathered);

    long curl_wait = -1;
    curl_multi_timeout(s.multi, &curl_wait);
    int timeout_ms = static_cast<int>(wait.count());
    if (curl_wait >= 0 && curl_wait < timeout_ms) timeout_ms = static_cast<int>(curl_wait);
    if (timeout_ms > 0) curl_multi_poll(s.multi, nullptr, 0, timeout_ms, nullptr);
  }
}

}  // namespace qv::http::detail
