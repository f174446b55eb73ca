// Checkpoints kept in a database, behind the Checkpointer interface. Each
// row holds one checkpoint: its state as an outline whose values (each
// element of an array entry, each other entry) are stored apart, each one
// once: a row that appends to an array writes the new elements only, so
// storage grows with what changed, and reading the latest reads that row and
// its state's values, whatever the thread's length. Rows an earlier layout
// wrote hold a whole state or a change from the row before, and read as they
// did. Every row and value carries a digest; one whose bytes were altered,
// or a value that is missing, fails its thread's reads with an error naming
// the thread and the step.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "graph/checkpoint.hpp"
#include "graph/checkpoint_delta.hpp"
#include "sync/fork_lock.hpp"

namespace qv::graph {

// One stored checkpoint as the tables hold it.
struct StoredRow {
  std::int64_t seq = 0;  // put order within the thread, from 1
  std::uint64_t step = 0;
  std::uint64_t ts_ms = 0;
  std::uint32_t depth = 0;        // changes since the last whole state (0: whole)
  std::uint64_t chain_bytes = 0;  // bytes of those changes, this one included
  std::int64_t base = 0;          // seq of the whole state the changes start from
  std::string meta;               // next nodes, pending sends, pending interrupt
  std::string state;              // 'F' + whole state, or a change
  std::string digest;             // over the thread id and every field above
};

// One stored value: position `pos` of the thread's list `list`.
struct StoredItem {
  std::int64_t list = 0;
  std::int64_t pos = 0;
  std::string bytes;
  std::string digest;  // over the thread id, list, position and bytes
};

struct RowHead {
  std::int64_t seq = 0;
  std::uint32_t depth = 0;
  std::uint64_t chain_bytes = 0;
  std::int64_t base = 0;
  std::string digest;
};

// What a database offers the store; every call blocks (run on the blocking
// pool) and throws GraphError::checkpoint on a database failure.
class CheckpointTx {
 public:
  virtual ~CheckpointTx() = default;
  virtual std::optional<RowHead> head(const std::string& thread) = 0;
  // The rows from the thread's last whole state to its latest, in put order.
  virtual std::vector<StoredRow> chain(const std::string& thread) = 0;
  // Every row of the thread, in put order.
  virtual std::vector<StoredRow> rows(const std::string& thread) = 0;
  virtual std::uint64_t count(const std::string& thread) = 0;
  virtual void insert(const std::string& thread, const StoredRow& row) = 0;
  // Replaces the state, depth, chain_bytes, base and digest of the thread's row `row.seq`.
  virtual void rewrite(const std::string& thread, const StoredRow& row) = 0;
  // Removes the thread's rows and values.
  virtual void remove_thread(const std::string& thread) = 0;
  virtual void remove_before(const std::string& thread, std::int64_t seq) = 0;
  // Writes values, each over any value at its place (one no row names).
  virtual void insert_items(const std::string& thread, const std::vector<StoredItem>& items) = 0;
  // The values of `list` at positions below `count`, by position.
  virtual std::vector<StoredItem> items(const std::string& thread, std::int64_t list, std::int64_t count) = 0;
  // Every value of the thread, by list and position.
  virtual std::vector<StoredItem> all_items(const std::string& thread) = 0;
  // The thread's highest list number, 0 when it has none.
  virtual std::int64_t max_list(const std::string& thread) = 0;
  virtual std::vector<std::int64_t> lists(const std::string& thread) = 0;
  virtual void remove_list(const std::string& thread, std::int64_t list) = 0;
};

class CheckpointBackend {
 public:
  virtual ~CheckpointBackend() = default;
  // One write transaction, committed when `fn` returns, rolled back when it
  // throws. Writers of `thread` (and of `other`, when given) wait for it.
  virtual void write(const std::string& thread, const std::string* other,
                     const std::function<void(CheckpointTx&)>& fn) = 0;
  // Reads that see one consistent state of the store.
  virtual void read(const std::function<void(CheckpointTx&)>& fn) = 0;
  // In one transaction (one round trip where the database allows), writes
  // `items` and inserts `row` if the thread's latest row has the digest
  // `head` (no row when null); false, and nothing written, when it has not.
  virtual bool append_if_head(const std::string& thread, const std::string* head, const StoredRow& row,
                              const std::vector<StoredItem>& items) = 0;
  // Thread ids with checkpoints, in the order of their first checkpoint.
  virtual std::vector<std::string> threads() = 0;
};

class DurableCheckpointer : public Checkpointer, public std::enable_shared_from_this<DurableCheckpointer> {
 public:
  // `keep_last`: keep only that many of each thread's newest checkpoints.
  DurableCheckpointer(std::unique_ptr<CheckpointBackend> backend, std::optional<std::uint64_t> keep_last);

  asio::awaitable<void> put(Checkpoint checkpoint) override;
  asio::awaitable<std::optional<Checkpoint>> latest(std::string thread_id) override;
  asio::awaitable<std::optional<Checkpoint>> get(std::string thread_id, std::uint64_t step) override;
  asio::awaitable<std::vector<Checkpoint>> list(std::string thread_id) override;
  // Each one transaction.
  asio::awaitable<std::uint64_t> rewind_to(std::string thread_id, std::uint64_t step) override;
  asio::awaitable<void> clear(std::string thread_id) override;
  asio::awaitable<std::uint64_t> fork_at(std::string thread_id, std::uint64_t step,
                                         std::string new_thread_id) override;
  asio::awaitable<std::vector<std::string>> threads();
  // A put then costs what its state's values changed, not the whole state.
  bool keeps_images() const noexcept override { return true; }

  std::optional<std::uint64_t> keep_last() const noexcept { return keep_last_; }

 private:
  // A thread's latest state as this store last put it, known by the row's
  // digest: a thread cleared and written anew elsewhere reuses positions.
  // A thread's latest state with the lists its values are in.
  struct Tip {
    std::shared_ptr<const delta::Shaped> state;  // its bytes, when known
    std::shared_ptr<const StateImage> image;     // as the engine held it, when known
    std::vector<delta::ListRef> refs;            // empty: an earlier layout's row
    std::int64_t next_list = 1;
  };
  struct Cached {
    std::string thread;
    RowHead head;
    Tip tip;
  };
  // Stored values by list, each list by position, each checked once: what
  // is wrong with it, if anything.
  struct Loaded {
    std::int64_t pos = 0;
    std::string bytes;
    const char* fault = nullptr;
  };
  using Values = std::unordered_map<std::int64_t, std::vector<Loaded>>;
  // A new row with the values it writes.
  struct NewRow {
    StoredRow row;
    std::vector<StoredItem> items;
    Tip tip;
  };

  void put_now(Checkpoint& c);
  // `last_only`: every row is checked and applied, only the last one is
  // returned. `values` holds the values the rows' outlines name.
  std::vector<Checkpoint> decode_rows(const std::string& thread, const std::vector<StoredRow>& rows,
                                      const Values& values, Tip* last = nullptr, bool last_only = false) const;
  Values load_values(const std::string& thread, std::vector<StoredItem> items) const;
  // The thread's latest row and state, read in `tx`.
  std::optional<Checkpoint> read_latest(CheckpointTx& tx, const std::string& thread, Tip* tip) const;
  // The row of `c` after `head` (whose state is `prev`).
  // `c` has its state's bytes or its image.
  NewRow make_row(const std::string& thread, const Checkpoint& c, const std::optional<RowHead>& head,
                  const Tip* prev) const;
  // make_row, written.
  NewRow append(CheckpointTx& tx, const std::string& thread, const Checkpoint& c, const std::optional<RowHead>& head,
                const Tip* prev) const;
  void enforce_keep_last(CheckpointTx& tx, const std::string& thread) const;
  void reinsert(CheckpointTx& tx, const std::string& thread, std::vector<Checkpoint>& list) const;

  std::optional<Tip> cached(const std::string& thread, const std::string& digest);
  std::optional<Cached> known(const std::string& thread);
  void remember(const std::string& thread, RowHead head, Tip tip);
  void forget(const std::string& thread);

  std::unique_ptr<CheckpointBackend> backend_;
  std::optional<std::uint64_t> keep_last_;
  sync::Mutex cache_mu_;
  std::list<Cached> cache_;  // most recent first, a few threads at most
};


}  // namespace qv::graph
