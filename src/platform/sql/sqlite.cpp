#include "sql/sqlite.hpp"

#include <fmt/format.h>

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
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    SqliteError e = raw ? db.error(rc) : SqliteError(rc, sqlite3_errstr(rc));
    if ((rc & 0xff) == SQLITE_CANTOPEN) throw SqliteError(e.code(), fmt::format("{}: {}", e.message(), path));
    throw e;
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  return db;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

void Database::interrupt_on(InterruptFlag flag) {
  flag_ = std::move(flag);
  sqlite3_progress_handler(db_, 256, flag_ ? &progress_check : nullptr, flag_.get());
}

void Database::restrict_to(AccessPolicy* policy) {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
  sqlite3_set_authorizer(db_, policy ? &authorize : nullptr, policy);
}

void Database::exec(const std::string& sql) {
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw error(rc);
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

}  // namespace qv::sql
