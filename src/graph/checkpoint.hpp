// Saved positions of graph runs, grouped by thread id, and the store they live in.
// The store never looks inside a state: it keeps the encoded bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/error.hpp"
#include "sync/fork_lock.hpp"

namespace qv::graph {

namespace asio = boost::asio;

struct PendingInterrupt {
  std::string node;
  nlohmann::json payload;  // the scheduler always writes null

  bool operator==(const PendingInterrupt&) const = default;
};

struct PendingSend {
  std::string node;
  nlohmann::json override_update;

  bool operator==(const PendingSend&) const = default;
};

// A state as the engine holds it, kept by a store that lives in memory
// instead of its bytes: it shares the values it has in common with the
// thread's other checkpoints, and is encoded only when it is read.
class StateImage {
 public:
  virtual ~StateImage() = default;
  virtual std::string encode() const = 0;
};

struct Checkpoint {
  std::string thread_id;
  std::uint64_t step = 0;
  std::string state;  // MessagePack bytes of the state (made from `image` when that is set)
  std::shared_ptr<const StateImage> image;
  std::vector<std::string> next_nodes;
  std::vector<PendingSend> pending_sends;
  std::optional<PendingInterrupt> pending_interrupt;
  std::uint64_t ts_ms = 0;
};

// Thread-safe store of checkpoints, used through a shared handle. Every read
// returns copies. Failures are thrown as GraphError.
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;

  virtual asio::awaitable<void> put(Checkpoint checkpoint) = 0;
  // The checkpoint put last, whatever its step.
  virtual asio::awaitable<std::optional<Checkpoint>> latest(std::string thread_id) = 0;
  // The first checkpoint (in put order) with that step.
  virtual asio::awaitable<std::optional<Checkpoint>> get(std::string thread_id, std::uint64_t step) = 0;
  virtual asio::awaitable<std::vector<Checkpoint>> list(std::string thread_id) = 0;
  // Drops the checkpoints whose step is above `step`; returns how many went.
  virtual asio::awaitable<std::uint64_t> rewind_to(std::string thread_id, std::uint64_t step);
  virtual asio::awaitable<void> clear(std::string thread_id) = 0;
  // Copies the checkpoints with step at most `step` into `new_thread_id`;
  // returns how many were copied.
  virtual asio::awaitable<std::uint64_t> fork_at(std::string thread_id, std::uint64_t step,
                                                 std::string new_thread_id);
  // A store that keeps nothing spares the scheduler encoding each superstep.
  virtual bool discards_all() const noexcept { return false; }
  // A store that takes a checkpoint's image in place of its bytes.
  virtual bool keeps_images() const noexcept { return false; }
};

// What rewind_to keeps of a thread's checkpoints `all` (put order): those up
// to `step`; throws the CheckpointError naming thread and step when none has it.
std::vector<Checkpoint> rewind_kept(const std::string& thread_id, std::vector<Checkpoint>& all, std::uint64_t step);
// What fork_at copies of `source` into `new_thread_id`: the checkpoints up to
// `step`, renamed; throws the CheckpointError when none has the step.
std::vector<Checkpoint> fork_copies(const std::string& thread_id, std::vector<Checkpoint> source, std::uint64_t step,
                                    const std::string& new_thread_id);

// The in-memory store: one mutex over a map from thread id to the thread's
// checkpoints in put order. A thread is present only while it has checkpoints.
// An exception escaping while the lock is held poisons the store for good.
class InMemoryCheckpointer final : public Checkpointer {
 public:
  asio::awaitable<void> put(Checkpoint checkpoint) override;
  asio::awaitable<std::optional<Checkpoint>> latest(std::string thread_id) override;
  asio::awaitable<std::optional<Checkpoint>> get(std::string thread_id, std::uint64_t step) override;
  asio::awaitable<std::vector<Checkpoint>> list(std::string thread_id) override;
  asio::awaitable<void> clear(std::string thread_id) override;
  bool keeps_images() const noexcept override { return true; }

 private:
  friend struct InMemoryCheckpointerProbe;  // lets tests fail an operation under the lock

  using Threads = std::unordered_map<std::string, std::vector<Checkpoint>>;

  template <class F>
  auto locked(F&& fn) -> decltype(fn(std::declval<Threads&>())) {
    std::lock_guard guard(mutex_);
    if (poisoned_) throw GraphError::checkpoint("poisoned");
    try {
      return fn(threads_);
    } catch (...) {
      // The map may be half-changed: nothing may use it again.
      poisoned_ = true;
      throw;
    }
  }

  sync::Mutex mutex_;
  bool poisoned_ = false;
  Threads threads_;
};

}  // namespace qv::graph
