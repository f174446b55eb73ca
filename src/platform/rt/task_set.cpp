#include "rt/task_set.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "rt/driver.hpp"
#include "rt/escape.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace qv::rt {

std::string JoinError::describe() const {
  if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", task_id);
  return fmt::format("task {} panicked with message \"{}\"", task_id, message);
}

namespace detail {

namespace {
std::atomic<std::uint64_t> g_next_task_id{1};
}

struct TaskRecord {
  std::size_t index = 0;
  std::uint64_t id = 0;
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  bool aborted = false;    // core lock
  bool connected = false;  // core lock: co_spawn has connected the slot
  std::shared_ptr<void> slot;
};

namespace {
// Emitted on the task's own strand, never concurrently with its code.
void abort_on_strand(const std::shared_ptr<TaskRecord>& rec) {
  asio::post(rec->strand, [rec] {
    if (!rec->finished.load()) emit_on_strand(rec->strand, rec, rec->signal, asio::cancellation_type::terminal);
  });
}
}  // namespace

class TaskSetCore final : public WaitOwner {
 public:
  std::size_t next_index = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskRecord>> running;
  std::deque<TaskDone> done;
  std::vector<std::shared_ptr<Parked>> joiners;

  void unlink(Parked& p) override {
    std::erase_if(joiners, [&](auto& j) { return j.get() == &p; });
  }

  void finish(const std::shared_ptr<TaskRecord>& rec, std::exception_ptr e) {
    std::lock_guard lk(mu);
    rec->finished.store(true);
    running.erase(rec->id);
    done.push_back(TaskDone{rec->index, rec->id, e, rec->aborted, std::move(rec->slot)});
    for (auto& j : joiners) fire(*j);
    joiners.clear();
  }

  void abort_locked(const std::shared_ptr<TaskRecord>& rec) {
    if (rec->aborted) return;
    rec->aborted = true;
    if (rec->connected) emit_abort(rec);
  }

  static void emit_abort(const std::shared_ptr<TaskRecord>& rec) { abort_on_strand(rec); }
};

struct LaunchRecord {
  std::mutex mu;
  std::shared_ptr<TaskRecord> rec = std::make_shared<TaskRecord>();
};

namespace {

// A task that ended in an escape (user code asked to stop: an interrupt, an
// exit) ends the whole set: the rest are aborted and the join throws the
// escape unchanged, so no caller can report it as a task failure.
void stop_on_escape(TaskSetCore& core, const TaskDone& done) {
  if (!is_escape(done.error)) return;
  {
    std::lock_guard lk(core.mu);
    for (auto& [id, rec] : core.running) core.abort_locked(rec);
  }
  std::rethrow_exception(done.error);
}

}  // namespace

TaskSetHandle::TaskSetHandle() : core_(std::make_shared<TaskSetCore>()) {}

TaskSetHandle& TaskSetHandle::operator=(TaskSetHandle&& other) noexcept {
  if (this != &other) {
    abort_all();
    core_ = std::move(other.core_);
  }
  return *this;
}

TaskSetHandle::~TaskSetHandle() { abort_all(); }

std::size_t TaskSetHandle::spawn(asio::awaitable<void> body, std::shared_ptr<void> slot) {
  return spawn_on(make_executor(), std::move(body), std::move(slot));
}

std::size_t TaskSetHandle::spawn_on(asio::any_io_executor executor, asio::awaitable<void> body,
                                    std::shared_ptr<void> slot) {
  if (!core_) core_ = std::make_shared<TaskSetCore>();  // a moved-from set
  auto rec = std::make_shared<TaskRecord>();
  rec->strand = std::move(executor);
  rec->id = g_next_task_id.fetch_add(1);
  rec->slot = std::move(slot);
  auto core = core_;
  {
    std::lock_guard lk(core->mu);
    rec->index = core->next_index++;
    core->running.emplace(rec->id, rec);
  }
  asio::co_spawn(rec->strand, start_later(std::move(body)),
                 asio::bind_cancellation_slot(rec->signal.slot(), [core, rec](std::exception_ptr e) { core->finish(rec, e); }));
  std::lock_guard lk(core->mu);
  rec->connected = true;
  // An abort that came before the slot was connected.
  if (rec->aborted) TaskSetCore::emit_abort(rec);
  return rec->index;
}

asio::awaitable<std::optional<TaskDone>> TaskSetHandle::next_on(std::shared_ptr<TaskSetCore> core) {
  if (!core) co_return std::nullopt;
  for (;;) {
    std::optional<TaskDone> d;
    {
      std::lock_guard lk(core->mu);
      if (!core->done.empty()) {
        d.emplace(std::move(core->done.front()));
        core->done.pop_front();
      } else if (core->running.empty()) {
        co_return std::nullopt;
      }
    }
    if (d) {
      stop_on_escape(*core, *d);
      co_return d;
    }
    auto node = std::make_shared<Parked>();
    co_await park(core, node, [&] {
      if (!core->done.empty() || core->running.empty()) return true;
      core->joiners.push_back(node);
      return false;
    });
  }
}

std::optional<TaskDone> TaskSetHandle::try_next() {
  if (!core_) return std::nullopt;
  std::optional<TaskDone> d;
  {
    std::lock_guard lk(core_->mu);
    if (core_->done.empty()) return std::nullopt;
    d.emplace(std::move(core_->done.front()));
    core_->done.pop_front();
  }
  stop_on_escape(*core_, *d);
  return d;
}

void TaskSetHandle::abort_all() {
  if (!core_) return;
  std::lock_guard lk(core_->mu);
  for (auto& [id, rec] : core_->running) core_->abort_locked(rec);
}

std::size_t TaskSetHandle::size() const {
  if (!core_) return 0;
  std::lock_guard lk(core_->mu);
  return core_->running.size() + core_->done.size();
}

std::variant<std::monostate, qv::Error, JoinError> classify(const TaskDone& done) {
  JoinError j;
  j.task_id = done.id;
  if (done.aborted) {
    j.kind = JoinError::Kind::Cancelled;
    return j;
  }
  if (!done.error) {
    j.message = "task ended without a value";
    return j;
  }
  try {
    std::rethrow_exception(done.error);
  } catch (const qv::Error& e) {
    return e;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      j.kind = JoinError::Kind::Cancelled;
      return j;
    }
    j.message = e.what();
    j.exception = done.error;
  } catch (const std::exception& e) {
    j.message = e.what();
    j.exception = done.error;
  } catch (...) {
    j.message = "unknown exception";
    j.exception = done.error;
  }
  return j;
}

namespace {

// Aborts asked for off the runtime's threads, sent on together: a post from
// such a thread wakes a worker each time, one from a worker's handler wakes
// none, so a thousand cancelled calls cost their caller a queue push each.
struct AbortQueue {
  std::mutex mu;
  std::vector<std::shared_ptr<TaskRecord>> recs;
};

AbortQueue& abort_queue() {
  static auto* q = new AbortQueue;  // leaked: aborts may come until the process ends
  return *q;
}

void abort_soon(std::shared_ptr<TaskRecord> rec) {
  if (on_worker_thread() || !is_built()) {
    abort_on_strand(rec);
    return;
  }
  AbortQueue& q = abort_queue();
  bool first = false;
  {
    std::lock_guard lk(q.mu);
    first = q.recs.empty();
    q.recs.push_back(std::move(rec));
  }
  if (!first) return;
  asio::post(context(), [] {
    std::vector<std::shared_ptr<TaskRecord>> recs;
    {
      std::lock_guard lk(abort_queue().mu);
      recs.swap(abort_queue().recs);
    }
    for (auto& r : recs) abort_on_strand(r);
  });
}

}  // namespace

}  // namespace detail

void Launched::abort() const {
  if (!rec_) return;
  std::lock_guard lk(rec_->mu);
  auto& rec = rec_->rec;
  if (rec->aborted) return;
  rec->aborted = true;
  if (rec->connected) detail::abort_soon(rec);
}

Launched launch(asio::awaitable<void> body, std::function<void(std::exception_ptr)> on_done,
                std::shared_ptr<const Carried> carried) {
  auto launched = std::make_shared<detail::LaunchRecord>();
  auto rec = launched->rec;
  rec->strand = make_executor();
  if (carried) rec->strand = detail::carrying(std::move(rec->strand), std::move(carried));
  rec->id = detail::g_next_task_id.fetch_add(1);
  asio::co_spawn(rec->strand, detail::start_later(std::move(body)),
                 asio::bind_cancellation_slot(rec->signal.slot(), [rec, on_done = std::move(on_done)](std::exception_ptr e) {
                   rec->finished.store(true);
                   on_done(e);
                 }));
  std::lock_guard lk(launched->mu);
  rec->connected = true;
  // An abort that came before the slot was connected.
  if (rec->aborted) detail::abort_on_strand(rec);
  return Launched(std::move(launched));
}

}  // namespace qv::rt
