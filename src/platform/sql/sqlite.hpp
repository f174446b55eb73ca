// SQLite connections with explicit open flags (URI names only when asked,
// never a process-wide setting), a busy time-out, extended result codes, and an
// interrupt flag polled by the progress handler, so that a statement stops
// when the call waiting for it goes away. A write-ahead log is kept bounded,
// and a file connection inherited through fork() is opened anew in the child
// (SQLite forbids using the parent's).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/blocking.hpp"
#include "sync/fork_lock.hpp"

namespace qv::sql {

namespace asio = boost::asio;

// A failure of the SQLite library: its extended result code and its text
// ("Error code {}: {}" when the connection has no message of its own).
class SqliteError : public std::exception {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  int code_;
  std::string message_;
};

enum class OpenMode : std::uint8_t { ReadOnly, ReadWrite, ReadWriteCreate };

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWrite;
  std::chrono::milliseconds busy_timeout{5000};
  // Full mutex for a connection shared between threads; off for one that
  // lives and dies inside one job.
  bool shared = false;
  // "file:..." names are SQLite URIs with query parameters.
  bool uri = false;
};

// What the statements of a connection may touch, enforced by SQLite's
// authorizer while each statement is compiled: whatever the spelling
// (quotes, brackets, comments, joins, views, table functions), a read of a
// table outside `readable_tables` is refused. Writes go only to readable
// tables and only with `allow_writes`; ATTACH, load_extension and every other
// action are refused, PRAGMA unless allowed.
struct AccessPolicy {
  std::set<std::string> readable_tables;  // ASCII lower case; sqlite_* tables are always readable
  bool allow_pragma = false;
  bool allow_writes = false;
  // The first table refused while compiling (lower case), for the caller's message.
  std::string denied_table;
};

// Raised from another thread to stop the running statement with
// SQLITE_INTERRUPT.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

class Statement;

class Database {
 public:
  // What the write-ahead log hook needs of its connection, at an address
  // that stays put while the Database moves.
  struct Waits {
    std::chrono::milliseconds busy{0};  // the busy time-out as opened
    bool at_once = false;               // inside a NoBusyWait scope
    // The log's length in frames when a checkpoint's wait last ran out (a
    // reader kept its snapshot); 0 once the log has started over.
    int held_at = 0;
  };

  // Opens `path` as given (URI parsing only with options.uri). Throws SqliteError; a file that
  // cannot be opened reads "{sqlite text}: {path}".
  static Database open(const std::string& path, const OpenOptions& options);

  Database(Database&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        name_(std::move(o.name_)),
        flags_(o.flags_),
        file_(o.file_),
        generation_(o.generation_),
        waits_(std::move(o.waits_)),
        flag_(std::move(o.flag_)),
        policy_(o.policy_),
        settings_(std::move(o.settings_)),
        cache_(std::move(o.cache_)) {}
  Database& operator=(Database&&) = delete;
  ~Database();

  // The connection as of the last call that may reopen it (every other
  // member does).
  sqlite3* handle() const noexcept { return db_; }

  // Runs a per-connection statement (a PRAGMA) now and again whenever the
  // connection is opened anew. Throws SqliteError.
  void setting(const std::string& sql);

  // The progress handler checks `flag` every few hundred virtual-machine
  // steps and interrupts the statement once it is set.
  void interrupt_on(InterruptFlag flag);

  // Installs `policy` (which must outlive the statements compiled under it)
  // and turns on SQLite's defensive mode, which refuses writes that could
  // corrupt the file (the schema table, shadow tables).
  void restrict_to(AccessPolicy* policy);

  // Runs statements without results (PRAGMA, DDL). Throws SqliteError.
  void exec(const std::string& sql);

  // For a scope, a lock held by another connection fails at once with
  // SQLITE_BUSY instead of being waited out: for work done on a thread that
  // may not wait, which hands it elsewhere on that failure. A commit that
  // leaves the write-ahead log past its cap still waits for its checkpoint,
  // within the time-out as opened: the commit is done by then, and the
  // log's bound rests on that wait.
  class NoBusyWait {
   public:
    explicit NoBusyWait(Database& db) noexcept : db_(db) {
      db_.current_if_possible();
      sqlite3_busy_timeout(db_.db_, 0);
      db_.waits_->at_once = true;
    }
    ~NoBusyWait() {
      db_.waits_->at_once = false;
      sqlite3_busy_timeout(db_.db_, static_cast<int>(db_.waits_->busy.count()));
    }
    NoBusyWait(const NoBusyWait&) = delete;
    NoBusyWait& operator=(const NoBusyWait&) = delete;

   private:
    Database& db_;
  };

  // The connection's last error as SqliteError for result code `rc`.
  SqliteError error(int rc) const;

  // Prepares one statement. Throws SqliteError.
  class Statement prepare(std::string_view sql) const;
  // The connection's own prepared copy of `sql` (keyed by the pointer, so
  // pass a constant), reset when the returned handle goes. Throws SqliteError.
  class Statement cached(const char* sql);

 private:
  explicit Database(sqlite3* db) : db_(db), waits_(std::make_unique<Waits>()) {}
  // The connection usable in this process: a file connection made before a
  // fork() is opened again in the child. Throws SqliteError.
  sqlite3* current() const;
  void current_if_possible() const noexcept;
  void reopen() const;
  void configure() const;

  mutable sqlite3* db_;
  std::string name_;  // as given to sqlite3_open_v2
  int flags_ = 0;
  bool file_ = false;  // a file, not a private in-memory or temporary database
  mutable std::uint64_t generation_ = 0;
  std::unique_ptr<Waits> waits_;
  InterruptFlag flag_;
  AccessPolicy* policy_ = nullptr;
  std::vector<std::string> settings_;
  mutable std::vector<std::pair<const char*, sqlite3_stmt*>> cache_;
};

// A prepared statement, reset and finalised on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* s) : stmt_(s) {}  // NOLINT: owning wrap
  // A statement the connection keeps: reset, never finalised, here.
  static Statement borrowed(sqlite3_stmt* s) {
    Statement st(s);
    st.owned_ = false;
    return st;
  }
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}
  Statement& operator=(Statement&& o) noexcept {
    std::swap(stmt_, o.stmt_);
    std::swap(owned_, o.owned_);
    return *this;
  }
  ~Statement() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      if (owned_) {
        sqlite3_finalize(stmt_);
      } else {
        sqlite3_clear_bindings(stmt_);
      }
    }
  }
  sqlite3_stmt* get() const noexcept { return stmt_; }

  // Binds parameter `i` (1-based); the text is copied. Throw SqliteError.
  void bind(int i, std::string_view text);
  void bind(int i, std::int64_t value);
  // Binds the bytes as a BLOB (copied), any bytes NUL included.
  void bind_blob(int i, std::string_view bytes);
  void bind_null(int i);
  // True for a row, false when done. Throws SqliteError.
  bool step();
  // Column `i` of the current row; a NULL or non-text column throws.
  std::string column_text(int i) const;
  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  // Column `i`'s bytes (a BLOB or TEXT; NULL gives none), valid until the
  // next step or reset; a number column throws.
  std::string_view column_blob(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
};

// BEGIN IMMEDIATE: the write lock is taken up front, so another connection
// waits out its busy time-out instead of failing on a stale snapshot.
// Rolled back on destruction unless committed. Throw SqliteError.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

// One connection that many holders share, used by one job at a time.
struct SharedConnection {
  explicit SharedConnection(Database d) : db(std::move(d)) {}
  sync::Mutex mu;
  Database db;
};

// Runs fn(db) on the blocking pool with the connection's lock held. A plain
// function, not a coroutine: the closure moves into the job, never into a
// coroutine frame.
template <class F>
auto run_locked(std::shared_ptr<SharedConnection> conn, F fn)
    -> asio::awaitable<std::invoke_result_t<F&, Database&>> {
  auto job = [conn = std::move(conn), fn = std::move(fn)]() mutable {
    std::lock_guard lock(conn->mu);
    return fn(conn->db);
  };
  return rt::blocking(std::move(job));
}

// Opens `path` read-write, made when missing, for a schema of ours.
// `in_place(db)` looks at what the file holds before anything is written:
// true when our tables are there, false when none of them are, and it
// throws the caller's own error for anything else (foreign tables, a newer
// version). Missing tables are made with `create` inside a write
// transaction, checked again there since another process may have made
// them meanwhile; then WAL and synchronous NORMAL. A file that is not a
// database fails in `in_place`'s first read. Throws SqliteError, or what
// `open_failed` (when given) throws for a file that cannot be opened at all.
Database open_schema_file(const std::string& path, std::chrono::milliseconds busy_timeout,
                          const std::function<bool(Database&)>& in_place, const char* create,
                          const std::function<void(const SqliteError&)>& open_failed = {});

// SQLite's message for a text that is not valid UTF-8 replaced (lossy).
std::string message_text(const char* raw);

// Runs fn(flag) on the blocking pool. When the awaiting coroutine is
// cancelled or destroyed, `flag` is raised, so a statement the job runs
// under Database::interrupt_on(flag) stops instead of running on unseen.
template <class F>
auto blocking_interruptible(F fn) -> asio::awaitable<std::invoke_result_t<F&, InterruptFlag>> {
  struct RaiseOnExit {
    InterruptFlag flag;
    ~RaiseOnExit() { flag->store(true, std::memory_order_relaxed); }
  };
  RaiseOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  auto job = [fn = std::move(fn), flag = guard.flag]() mutable { return fn(flag); };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace qv::sql
