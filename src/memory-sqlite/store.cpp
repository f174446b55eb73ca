#include "memory-sqlite/store.hpp"

#include <fmt/format.h>

#include "core/store_rows.hpp"
#include "error/error.hpp"
#include "sql/sqlite.hpp"
#include "text/unicode.hpp"

namespace qv::memory_sqlite {

namespace {

constexpr const char* kStore = "SqliteStore";

// The schema this build writes (version core::kSchemaVersion); any other
// shape or version is refused.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS quorvane_store (\n"
    "    ns         BLOB    NOT NULL,\n"
    "    key        BLOB    NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL,\n"
    "    expires_at INTEGER,\n"
    "    digest     INTEGER NOT NULL,\n"
    "    value      BLOB    NOT NULL,\n"
    "    PRIMARY KEY (ns, key)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS quorvane_store_expiry ON quorvane_store (expires_at);\n"
    "CREATE TABLE IF NOT EXISTS quorvane_store_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "INSERT OR IGNORE INTO quorvane_store_meta (name, value) VALUES ('schema_version', '1');\n";

struct Column {
  const char* name;
  const char* type;
  int pk;
};
constexpr Column kColumns[] = {{"ns", "BLOB", 1},         {"key", "BLOB", 2},       {"created_at", "INTEGER", 0},
                               {"updated_at", "INTEGER", 0}, {"expires_at", "INTEGER", 0}, {"digest", "INTEGER", 0},
                               {"value", "BLOB", 0}};

constexpr const char* kTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('quorvane_store', 'quorvane_store_meta')";
constexpr const char* kVersion = "SELECT value FROM quorvane_store_meta WHERE name = 'schema_version'";

constexpr const char* kUpsert =
    "INSERT INTO quorvane_store (ns, key, created_at, updated_at, expires_at, digest, value) "
    "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6) ON CONFLICT (ns, key) DO UPDATE SET updated_at = excluded.updated_at, "
    "expires_at = excluded.expires_at, digest = excluded.digest, value = excluded.value";
// A few expired items go with every put (never the one it wrote), so a
// store of short-lived items stays bounded without a sweeper. Expiry times
// past 2^63 are stored negative and never expire.
constexpr const char* kPurge =
    "DELETE FROM quorvane_store WHERE (ns, key) IN (SELECT ns, key FROM quorvane_store "
    "WHERE expires_at BETWEEN 0 AND ?1 AND NOT (ns = ?2 AND key = ?3) LIMIT 16)";
constexpr const char* kGet =
    "SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store WHERE ns = ?1 AND key = ?2";
constexpr const char* kDropExpired =
    "DELETE FROM quorvane_store WHERE ns = ?1 AND key = ?2 AND expires_at BETWEEN 0 AND ?3";
constexpr const char* kDelete = "DELETE FROM quorvane_store WHERE ns = ?1 AND key = ?2";
constexpr const char* kScanAll =
    "SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store ORDER BY ns, key";
constexpr const char* kScanRange =
    "SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store "
    "WHERE ns >= ?1 AND ns < ?2 ORDER BY ns, key";
constexpr const char* kNamespacesAll = "SELECT DISTINCT ns FROM quorvane_store ORDER BY ns LIMIT ?1";
constexpr const char* kNamespacesRange =
    "SELECT DISTINCT ns FROM quorvane_store WHERE ns >= ?1 AND ns < ?2 ORDER BY ns LIMIT ?3";
constexpr const char* kCount = "SELECT COUNT(*) FROM quorvane_store";

[[noreturn]] void fail(const char* step, const std::exception& e) {
  throw Error::other(fmt::format("{} {}: {}", kStore, step, e.what()));
}

// fn(db) on the blocking pool under the connection's lock; engine failures
// come back as Error::other naming the operation.
template <class F>
auto run(const std::shared_ptr<sql::SharedConnection>& conn, const char* step, F fn) {
  auto guarded = [step, fn = std::move(fn)](sql::Database& db) mutable {
    try {
      return fn(db);
    } catch (const sql::SqliteError& e) {
      fail(step, e);
    }
  };
  return sql::run_locked(conn, std::move(guarded));
}

core::RowView row_of(const sql::Statement& s) {
  core::RowView r;
  r.ns = s.column_blob(0);
  r.key = s.column_blob(1);
  r.created_at = s.column_int(2);
  r.updated_at = s.column_int(3);
  if (!s.column_is_null(4)) r.expires_at = s.column_int(4);
  r.digest = s.column_int(5);
  r.value = s.column_blob(6);
  return r;
}

std::int64_t limit_column(std::optional<std::size_t> limit) {
  if (!limit) return -1;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, INT64_MAX));
}

void bind_address(sql::Statement& s, const std::string& ns_key, const std::string& key) {
  s.bind_blob(1, ns_key);
  s.bind_blob(2, key);
}

void drop_expired(sql::Database& db, std::string_view ns_key, std::string_view key, std::uint64_t now) {
  sql::Statement s = db.cached(kDropExpired);
  s.bind_blob(1, ns_key);
  s.bind_blob(2, key);
  s.bind(3, core::time_column(now));
  s.step();
}

// ---- Opening ----

std::string open_error(const std::string& path, const std::string& what) {
  return fmt::format("{} open: {}: {}", kStore, what, path);
}

// Which of the two tables the file holds; a file that is not a database
// fails here, before anything is written.
std::pair<bool, bool> tables_found(sql::Database& db) {
  bool store = false, meta = false;
  sql::Statement s = db.prepare(kTables);
  while (s.step()) {
    const std::string name = s.column_text(0);
    (name == "quorvane_store" ? store : meta) = true;
  }
  return {store, meta};
}

// Empty when the tables are the ones this build writes, else why not.
std::string schema_fault(sql::Database& db) {
  sql::Statement info = db.prepare("PRAGMA table_info(quorvane_store)");
  std::size_t i = 0;
  bool same = true;
  while (info.step()) {
    const Column* c = i < std::size(kColumns) ? &kColumns[i] : nullptr;
    ++i;
    same = same && c && info.column_text(1) == c->name &&
           text::ascii_lower(info.column_text(2)) == text::ascii_lower(c->type) && info.column_int(5) == c->pk;
  }
  const bool shape = same && i == std::size(kColumns);
  std::optional<std::string> version;
  if (shape) {
    sql::Statement v = db.prepare(kVersion);
    if (v.step()) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(v.get(), 0));
      version = t ? t : "";
    }
  }
  return core::schema_fault(shape, version);
}

// True when the file holds this build's tables, false when it holds neither.
bool tables_in_place(sql::Database& db, const std::string& path) {
  const auto [store, meta] = tables_found(db);
  if (!store && !meta) return false;
  if (!store || !meta) throw Error::other(open_error(path, "the file holds only part of a store's tables"));
  if (std::string fault = schema_fault(db); !fault.empty()) throw Error::other(open_error(path, fault));
  return true;
}

std::shared_ptr<sql::SharedConnection> open_connection(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Error::other(fmt::format("{} open: path holds a NUL character", kStore));
  auto cannot_open = [](const sql::SqliteError& e) {
    throw Error::other(fmt::format("{} open: {}", kStore, e.message()));
  };
  try {
    // Eight processes writing at once each wait their turn well inside this.
    sql::Database db = sql::open_schema_file(path, std::chrono::milliseconds(30000),
                                             [&](sql::Database& d) { return tables_in_place(d, path); }, kSchema,
                                             cannot_open);
    return std::make_shared<sql::SharedConnection>(std::move(db));
  } catch (const sql::SqliteError& e) {
    throw Error::other(open_error(path, e.message()));
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<SqliteStore>> SqliteStore::open(std::string path, core::Clock clock) {
  auto job = [path = std::move(path), clock]() mutable {
    auto conn = open_connection(path);
    return std::make_shared<SqliteStore>(std::move(conn), std::move(path), clock);
  };
  co_return co_await rt::blocking(std::move(job));
}

// ---- Operations ----

asio::awaitable<void> SqliteStore::put(const core::Namespace& ns, const std::string& key,
                                       const nlohmann::json& value, std::optional<std::uint64_t> ttl_ms) {
  std::string ns_key = core::namespace_key(ns);
  std::string bytes = core::value_bytes(value);
  const std::int64_t digest = core::row_digest(ns_key, key, bytes);
  auto job = [ns_key = std::move(ns_key), key, bytes = std::move(bytes), digest, ttl_ms,
              clock = clock_](sql::Database& db) {
    sql::WriteTransaction tx(db);
    // Read under the write lock: a later write of any process has a later
    // or equal time (clocks agreeing).
    const std::uint64_t now = clock();
    {
      sql::Statement s = db.cached(kUpsert);
      bind_address(s, ns_key, key);
      s.bind(3, core::time_column(now));
      if (auto expires = core::expiry_after(now, ttl_ms)) s.bind(4, core::time_column(*expires));
      else s.bind_null(4);
      s.bind(5, digest);
      s.bind_blob(6, bytes);
      s.step();
    }
    {
      sql::Statement s = db.cached(kPurge);
      s.bind(1, core::time_column(now));
      s.bind_blob(2, ns_key);
      s.bind_blob(3, key);
      s.step();
    }
    tx.commit();
  };
  co_await run(conn_, "put", std::move(job));
}

asio::awaitable<std::optional<core::StoreItem>> SqliteStore::get(const core::Namespace& ns, const std::string& key) {
  auto job = [ns_key = core::namespace_key(ns), key, clock = clock_](sql::Database& db) -> std::optional<core::StoreItem> {
    const std::uint64_t now = clock();
    {
      sql::Statement s = db.cached(kGet);
      bind_address(s, ns_key, key);
      if (!s.step()) return std::nullopt;
      const core::RowView row = row_of(s);
      if (!core::row_expired(row, now)) return core::decode_row(row, kStore);
    }
    drop_expired(db, ns_key, key, now);
    return std::nullopt;
  };
  co_return co_await run(conn_, "get", std::move(job));
}

asio::awaitable<std::optional<core::StoreItem>> SqliteStore::pop(const core::Namespace& ns, const std::string& key) {
  auto job = [ns_key = core::namespace_key(ns), key, clock = clock_](sql::Database& db) -> std::optional<core::StoreItem> {
    // Read and removed under one hold of the write lock; a row that does not
    // decode stays where it is.
    sql::WriteTransaction tx(db);
    const std::uint64_t now = clock();
    std::optional<core::StoreItem> item;
    {
      sql::Statement s = db.cached(kGet);
      bind_address(s, ns_key, key);
      if (!s.step()) return std::nullopt;
      const core::RowView row = row_of(s);
      if (!core::row_expired(row, now)) item = core::decode_row(row, kStore);
    }
    sql::Statement s = db.cached(kDelete);
    bind_address(s, ns_key, key);
    s.step();
    tx.commit();
    return item;
  };
  co_return co_await run(conn_, "pop", std::move(job));
}

asio::awaitable<bool> SqliteStore::remove(const core::Namespace& ns, const std::string& key) {
  auto job = [ns_key = core::namespace_key(ns), key](sql::Database& db) {
    sql::Statement s = db.cached(kDelete);
    bind_address(s, ns_key, key);
    s.step();
    return sqlite3_changes(db.handle()) > 0;
  };
  co_return co_await run(conn_, "delete", std::move(job));
}

asio::awaitable<std::vector<core::StoreItem>> SqliteStore::search(const core::Namespace& prefix,
                                                                  const core::SearchQuery& query) {
  auto job = [lo = core::namespace_key(prefix), clock = clock_](sql::Database& db) {
    const std::uint64_t now = clock();
    std::vector<core::PendingRow> rows;
    std::vector<std::pair<std::string, std::string>> expired;
    {
      sql::Statement s = db.cached(lo.empty() ? kScanAll : kScanRange);
      if (!lo.empty()) {
        s.bind_blob(1, lo);
        s.bind_blob(2, core::namespace_key_end(lo));
      }
      while (s.step()) {
        const core::RowView row = row_of(s);
        if (core::row_expired(row, now)) expired.emplace_back(row.ns, row.key);
        else rows.push_back(core::pending_row(row, kStore));
      }
    }
    if (!expired.empty()) {
      sql::WriteTransaction tx(db);
      for (const auto& [ns_key, key] : expired) drop_expired(db, ns_key, key, now);
      tx.commit();
    }
    return rows;
  };
  std::vector<core::PendingRow> rows = co_await run(conn_, "search", std::move(job));
  co_return core::search_rows(std::move(rows), query, kStore);
}

asio::awaitable<std::vector<core::Namespace>> SqliteStore::list_namespaces(const core::Namespace& prefix,
                                                                           std::optional<std::size_t> limit) {
  auto job = [lo = core::namespace_key(prefix), n = limit_column(limit)](sql::Database& db) {
    std::vector<core::Namespace> out;
    sql::Statement s = db.cached(lo.empty() ? kNamespacesAll : kNamespacesRange);
    if (lo.empty()) {
      s.bind(1, n);
    } else {
      s.bind_blob(1, lo);
      s.bind_blob(2, core::namespace_key_end(lo));
      s.bind(3, n);
    }
    while (s.step()) out.push_back(core::stored_namespace(s.column_blob(0), kStore));
    return out;
  };
  co_return co_await run(conn_, "list_namespaces", std::move(job));
}

asio::awaitable<std::size_t> SqliteStore::count() {
  auto job = [](sql::Database& db) {
    sql::Statement s = db.cached(kCount);
    s.step();
    return static_cast<std::size_t>(s.column_int(0));
  };
  co_return co_await run(conn_, "len", std::move(job));
}

}  // namespace qv::memory_sqlite
