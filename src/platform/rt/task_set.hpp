// A set of tasks spawned onto the runtime, joined in completion order.
// Releasing the set aborts the tasks still running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "rt/carry.hpp"

namespace qv::rt {

namespace asio = boost::asio;

// Why a task ended without a result of its own: it was aborted, or it ended
// in a fault (an exception that is not qv::Error).
struct JoinError {
  enum class Kind { Fault, Cancelled };
  Kind kind = Kind::Fault;
  std::uint64_t task_id = 0;   // process-wide task number
  std::string message;         // the fault's what() (empty when cancelled)
  std::exception_ptr exception;  // the fault itself (null when cancelled)

  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_fault() const noexcept { return kind == Kind::Fault; }
  // "task 7 panicked with message \"...\"" or "task 7 was cancelled".
  std::string describe() const;
};

template <class T>
struct Joined {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::size_t index = 0;  // spawn order within its set, from 0
  std::variant<Value, qv::Error, JoinError> outcome;

  bool ok() const noexcept { return outcome.index() == 0; }
  Value& value() { return std::get<0>(outcome); }
  // The qv::Error the task threw, if it did.
  const qv::Error* error() const noexcept { return std::get_if<1>(&outcome); }
  // The task's abnormal end, if it had one.
  const JoinError* failure() const noexcept { return std::get_if<2>(&outcome); }
};

namespace detail {

struct TaskDone {
  std::size_t index;
  std::uint64_t id;
  std::exception_ptr error;  // null when the task returned
  bool aborted;              // abort was requested before it ended
  std::shared_ptr<void> slot;
};

class TaskSetCore;

// Non-template half of TaskSet.
class TaskSetHandle {
 public:
  TaskSetHandle();
  TaskSetHandle(TaskSetHandle&&) noexcept = default;
  TaskSetHandle& operator=(TaskSetHandle&& other) noexcept;
  ~TaskSetHandle();

  std::size_t spawn(asio::awaitable<void> body, std::shared_ptr<void> slot);
  std::size_t spawn_on(asio::any_io_executor executor, asio::awaitable<void> body, std::shared_ptr<void> slot);
  std::optional<TaskDone> try_next();
  void abort_all();
  std::size_t size() const;
  const std::shared_ptr<TaskSetCore>& core() const noexcept { return core_; }

  // Waits on `core` (held by the wait itself).
  static asio::awaitable<std::optional<TaskDone>> next_on(std::shared_ptr<TaskSetCore> core);

 private:
  std::shared_ptr<TaskSetCore> core_;
};

// Sorts a finished task's exception into error / fault / cancellation.
std::variant<std::monostate, qv::Error, JoinError> classify(const TaskDone& done);

struct TaskRecord;
struct LaunchRecord;

}  // namespace detail

// A lone task started by launch(): abort() stops it at its next wait, from
// any thread, at any time (before it began, after it ended: no effect).
// Copies share the task.
class Launched {
 public:
  Launched() = default;
  void abort() const;

 private:
  friend Launched launch(asio::awaitable<void>, std::function<void(std::exception_ptr)>,
                         std::shared_ptr<const Carried>);
  explicit Launched(std::shared_ptr<detail::LaunchRecord> rec) : rec_(std::move(rec)) {}
  std::shared_ptr<detail::LaunchRecord> rec_;
};

// Starts `body` on a strand of its own and returns at once; `on_done` runs
// once on a runtime thread when it ends, with its exception (null when it
// returned). For callers that are no coroutine and cannot join a TaskSet
// (an event loop of another library awaiting the result). All its code
// carries `carried` (see rt::carried()).
Launched launch(asio::awaitable<void> body, std::function<void(std::exception_ptr)> on_done,
                std::shared_ptr<const Carried> carried = nullptr);

template <class T>
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept = default;
  // Aborts every task still running (they stop at their next wait).
  ~TaskSet() = default;

  // Starts `task` at once on a strand of its own on the shared runtime;
  // returns its index (0, 1, 2... in spawn order). The task must own what it
  // uses: it may outlive the caller's frame until it notices an abort.
  std::size_t spawn(asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<typename Joined<T>::Value>>();
    return handle_.spawn(run(std::move(task), slot.get()), slot);
  }

  // As spawn, but on `executor` (which must run one handler at a time, like
  // a strand or the caller's own context): a lone task run there costs no
  // thread hand-off to start or to join.
  std::size_t spawn_on(asio::any_io_executor executor, asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<typename Joined<T>::Value>>();
    return handle_.spawn_on(std::move(executor), run(std::move(task), slot.get()), slot);
  }

  // The next task to finish, in completion order; nullopt at once when the
  // set holds no task. Throws qv::Error::cancelled() when the wait is
  // cancelled (no result is lost: it stays in the set). A task that ended in
  // an rt::Escape aborts the others and the join rethrows it (here and in
  // every join below).
  asio::awaitable<std::optional<Joined<T>>> join_next() { return join_next_on(handle_.core()); }

  // A finished task's result without waiting.
  std::optional<Joined<T>> try_join_next() {
    auto done = handle_.try_next();
    if (!done) return std::nullopt;
    return convert(std::move(*done));
  }

  // Every remaining result, in completion order.
  asio::awaitable<std::vector<Joined<T>>> join_all() { return join_all_on(handle_.core()); }

  // Requests every running task to stop; they still report (as cancelled
  // unless they finished first) through join_next.
  void abort_all() { handle_.abort_all(); }

  // Tasks not yet joined (running or finished).
  std::size_t size() const { return handle_.size(); }
  bool empty() const { return size() == 0; }

 private:
  using Value = typename Joined<T>::Value;

  static asio::awaitable<void> run(asio::awaitable<T> task, std::optional<Value>* slot) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      slot->emplace();
    } else {
      slot->emplace(co_await std::move(task));
    }
  }

  static asio::awaitable<std::optional<Joined<T>>> join_next_on(std::shared_ptr<detail::TaskSetCore> core) {
    auto done = co_await detail::TaskSetHandle::next_on(std::move(core));
    if (!done) co_return std::nullopt;
    co_return convert(std::move(*done));
  }

  static asio::awaitable<std::vector<Joined<T>>> join_all_on(std::shared_ptr<detail::TaskSetCore> core) {
    std::vector<Joined<T>> all;
    while (auto done = co_await detail::TaskSetHandle::next_on(core)) all.push_back(convert(std::move(*done)));
    co_return all;
  }

  static Joined<T> convert(detail::TaskDone done) {
    Joined<T> j;
    j.index = done.index;
    auto* slot = static_cast<std::optional<Value>*>(done.slot.get());
    if (!done.error && slot->has_value()) {
      j.outcome.template emplace<0>(std::move(**slot));
      return j;
    }
    auto c = detail::classify(done);
    if (auto* e = std::get_if<qv::Error>(&c)) {
      j.outcome.template emplace<1>(std::move(*e));
    } else {
      j.outcome.template emplace<2>(std::move(std::get<JoinError>(c)));
    }
    return j;
  }

  detail::TaskSetHandle handle_;
};

}  // namespace qv::rt
