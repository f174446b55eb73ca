#include "sql/sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "sync/fork_lock.hpp"
#include "text/unicode.hpp"

namespace qv::sql {

namespace {

int progress_check(void* user) {
  const auto* flag = static_cast<const std::atomic<bool>*>(user);
  return flag->load(std::memory_order_relaxed) ? 1 : 0;
}

int authorize(void* user, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* policy = static_cast<AccessPolicy*>(user);
  auto table_allowed = [&](const char* name, bool reading) {
    const std::string t = text::ascii_lower(name ? name : "");
    if (reading && t.starts_with("sqlite_")) return true;
    if (policy->readable_tables.contains(t)) return true;
    if (policy->denied_table.empty()) policy->denied_table = t;
    return false;
  };
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_READ: return table_allowed(a1, true) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION: return text::ascii_lower(a2 ? a2 : "") == "load_extension" ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA: return policy->allow_pragma ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return policy->allow_writes && table_allowed(a1, false) ? SQLITE_OK : SQLITE_DENY;
    default: return SQLITE_DENY;
  }
}

// SQLite's own automatic checkpoint, which a WAL hook of ours replaces.
constexpr int kAutoCheckpointFrames = 1000;
// A log past this many frames (16 MiB of 4 KiB pages) needs a checkpoint
// that waits until readers have left it, so that the next writer starts it
// over: with steady concurrent readers and writers the passive checkpoint
// alone never gets there and the log grows without end. The file is then
// cut back to kWalKeepBytes.
constexpr int kWalCapFrames = 4096;
constexpr const char* kWalKeepBytes = "PRAGMA journal_size_limit = 16777216";

using Clock = std::chrono::steady_clock;
// Each checkpoint waits this long at most, and the next one looks at the
// readers afresh: SQLite waits on one reader slot at a time, which readers
// at the newest snapshot may keep taking in turn, so one long wait can
// starve behind readers that need nothing of the old log.
constexpr int kStepMs = 50;

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
}

// Waits, within the busy time-out as opened, until the log may start over;
// false when the time ran out first. A checkpoint of another connection
// makes ours fail at once, busy handler or not, and writers would go on
// appending for as long as that one takes (its fsync alone can take a
// second on a loaded disk), so that wait is ours too: each writer adds at
// most one commit past the cap. Once it is over, a passive pass tells
// whether the log still needs the restart.
bool restart_log(sqlite3* db, const char* schema, std::chrono::milliseconds busy) {
  const Clock::time_point deadline = Clock::now() + busy;
  int mode = SQLITE_CHECKPOINT_RESTART;
  for (int pause = 1;; pause = std::min(pause * 2, 8)) {
    sqlite3_busy_timeout(db, std::min(ms_left(deadline), kStepMs));
    int frames = -1;
    int copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, mode, &frames, &copied);
    if (rc == SQLITE_OK && mode == SQLITE_CHECKPOINT_PASSIVE) {
      // Started over already, or copied whole by a restart that saw the
      // readers out: the next write starts it over.
      if (frames < kWalCapFrames || copied == frames) return true;
      mode = SQLITE_CHECKPOINT_RESTART;
      continue;
    }
    // Done, or failed (I/O, interrupt): the commit stands either way.
    if (rc != SQLITE_BUSY) return true;
    if (ms_left(deadline) == 0) return false;
    // SQLite reports no sizes without the checkpoint lock: another
    // connection holds it. With it, a reader or writer outlasted the step.
    if (frames < 0 || mode == SQLITE_CHECKPOINT_PASSIVE) {
      sqlite3_sleep(pause);
      mode = SQLITE_CHECKPOINT_PASSIVE;
    }
  }
}

// Runs after each commit, with the write lock already released.
int wal_hook(void* user, sqlite3* db, const char* schema, int frames) {
  auto& w = *static_cast<Database::Waits*>(user);
  if (frames < kWalCapFrames) {
    w.held_at = 0;
    if (frames >= kAutoCheckpointFrames)
      sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (w.held_at && frames < w.held_at + kWalCapFrames) {
    // A reader keeps its snapshot, which SQLite cannot start the log over
    // under: one try per commit without waiting, and a wait again once the
    // log has grown by another cap.
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  } else if (!restart_log(db, schema, w.busy)) {
    w.held_at = frames;
  }
  sqlite3_busy_timeout(db, w.at_once ? 0 : static_cast<int>(w.busy.count()));
  // The commit stands whatever the checkpoint met: it is tried again after
  // the next one.
  return SQLITE_OK;
}

SqliteError open_error(sqlite3* raw, int rc) {
  if (!raw) return SqliteError(rc, sqlite3_errstr(rc));
  const char* msg = sqlite3_errmsg(raw);
  if (!msg || !*msg) return SqliteError(rc, fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)));
  return SqliteError(sqlite3_extended_errcode(raw), message_text(msg));
}

}  // namespace

std::string message_text(const char* raw) { return raw ? text::to_utf8_lossy(raw) : std::string(); }

Database Database::open(const std::string& path, const OpenOptions& options) {
  int flags = options.shared ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  switch (options.mode) {
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  // A build or process that enables URI names would read "file:..." as
  // one; the "./" prefix keeps such a name a plain file.
  if (options.uri) flags |= SQLITE_OPEN_URI;
  const std::string name = !options.uri && path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    SqliteError e = raw ? db.error(rc) : SqliteError(rc, sqlite3_errstr(rc));
    if ((rc & 0xff) == SQLITE_CANTOPEN) throw SqliteError(e.code(), fmt::format("{}: {}", e.message(), path));
    throw e;
  }
  db.name_ = name;
  db.flags_ = flags;
  const char* file = sqlite3_db_filename(raw, "main");
  db.file_ = file && *file;
  db.generation_ = sync::fork_generation();
  db.waits_->busy = options.busy_timeout;
  db.configure();
  return db;
}

void Database::configure() const {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(waits_->busy.count()));
  if (flags_ & SQLITE_OPEN_READONLY) return;
  sqlite3_exec(db_, kWalKeepBytes, nullptr, nullptr, nullptr);
  sqlite3_wal_hook(db_, &wal_hook, waits_.get());
}

sqlite3* Database::current() const {
  if (generation_ != sync::fork_generation()) [[unlikely]] {
    if (file_) reopen();
    // A private database is this process's own memory now: it goes on.
    generation_ = sync::fork_generation();
  }
  return db_;
}

void Database::current_if_possible() const noexcept {
  try {
    current();
  } catch (const SqliteError&) {
    // The next call that may fail reopens and reports it.
  }
}

void Database::reopen() const {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name_.c_str(), &raw, flags_, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e = open_error(raw, rc);
    sqlite3_close_v2(raw);
    throw e;
  }
  // The parent's connection and statements are dropped, never closed:
  // closing would act on the parent's log and locks from this process.
  cache_.clear();
  db_ = raw;
  configure();
  for (const std::string& sql : settings_) {
    const int set = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (set != SQLITE_OK) throw error(set);
  }
  if (flag_) sqlite3_progress_handler(db_, 256, &progress_check, flag_.get());
  if (policy_) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
    sqlite3_set_authorizer(db_, &authorize, policy_);
  }
}

Database::~Database() {
  // A connection inherited through fork() belongs to the parent.
  if (generation_ != sync::fork_generation() && file_) return;
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

Statement Database::cached(const char* sql) {
  sqlite3* db = current();
  for (auto& [key, stmt] : cache_)
    if (key == sql) return Statement::borrowed(stmt);
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) throw error(rc);
  cache_.emplace_back(sql, raw);
  return Statement::borrowed(raw);
}

void Database::interrupt_on(InterruptFlag flag) {
  flag_ = std::move(flag);
  sqlite3_progress_handler(db_, 256, flag_ ? &progress_check : nullptr, flag_.get());
}

void Database::restrict_to(AccessPolicy* policy) {
  policy_ = policy;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  sqlite3_set_authorizer(db_, policy ? &authorize : nullptr, policy);
}

void Database::exec(const std::string& sql) {
  const int rc = sqlite3_exec(current(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw error(rc);
}

void Database::setting(const std::string& sql) {
  exec(sql);
  settings_.push_back(sql);
}

SqliteError Database::error(int rc) const {
  const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
  // sqlite3_errmsg falls back to the code's description; keep the
  // "Error code" form for the codes that carry no message.
  if (!msg || !*msg || code == SQLITE_OK)
    return SqliteError(rc, fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)));
  return SqliteError(code, message_text(msg));
}

Statement Database::prepare(std::string_view sql) const {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(current(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) throw error(rc);
  return Statement(raw);
}

namespace {
SqliteError statement_error(sqlite3_stmt* stmt, int rc) {
  sqlite3* db = sqlite3_db_handle(stmt);
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  if (!msg || !*msg) return SqliteError(rc, fmt::format("Error code {}: {}", rc, sqlite3_errstr(rc)));
  return SqliteError(db ? sqlite3_extended_errcode(db) : rc, message_text(msg));
}
}  // namespace

void Statement::bind(int i, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw statement_error(stmt_, rc);
}

void Statement::bind(int i, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, i, value);
  if (rc != SQLITE_OK) throw statement_error(stmt_, rc);
}

void Statement::bind_blob(int i, std::string_view bytes) {
  // A null pointer would bind NULL: an empty BLOB needs a real one.
  static const char kEmpty = 0;
  const int rc = sqlite3_bind_blob64(stmt_, i, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw statement_error(stmt_, rc);
}

void Statement::bind_null(int i) {
  const int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) throw statement_error(stmt_, rc);
}

std::string_view Statement::column_blob(int i) const {
  const int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) return {};
  if (type != SQLITE_BLOB && type != SQLITE_TEXT)
    throw SqliteError(SQLITE_MISMATCH, fmt::format("column {} is not a blob", i));
  const void* p = sqlite3_column_blob(stmt_, i);
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

WriteTransaction::WriteTransaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
  if (open_ && !sqlite3_get_autocommit(db_.handle())) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

Database open_schema_file(const std::string& path, std::chrono::milliseconds busy_timeout,
                          const std::function<bool(Database&)>& in_place, const char* create,
                          const std::function<void(const SqliteError&)>& open_failed) {
  OpenOptions options;
  options.mode = OpenMode::ReadWriteCreate;
  options.busy_timeout = busy_timeout;
  std::optional<Database> opened;
  try {
    opened.emplace(Database::open(path, options));
  } catch (const SqliteError& e) {
    if (open_failed) open_failed(e);
    throw;
  }
  Database& db = *opened;
  if (!in_place(db)) {
    WriteTransaction tx(db);
    if (!in_place(db)) db.exec(create);
    tx.commit();
  }
  // Only once the tables are known to be ours: switching the journal
  // writes to the file.
  db.exec("PRAGMA journal_mode = WAL");
  db.setting("PRAGMA synchronous = NORMAL");
  return std::move(db);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw statement_error(stmt_, rc);
}

std::string Statement::column_text(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT)
    throw SqliteError(SQLITE_MISMATCH, fmt::format("column {} is not text", i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

}  // namespace qv::sql
