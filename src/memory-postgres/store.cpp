#include "memory-postgres/store.hpp"

#include <fmt/format.h>

#include "core/store_rows.hpp"
#include "error/error.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "rt/blocking.hpp"
#include "sql/pg.hpp"
#include "text/unicode.hpp"

namespace qv::memory_postgres {

namespace {

using sql::PgError;
using sql::PgParam;
using sql::PgPool;

constexpr const char* kStore = "PostgresStore";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS quorvane_store (\n"
    "    ns         BYTEA  NOT NULL,\n"
    "    key        BYTEA  NOT NULL,\n"
    "    created_at BIGINT NOT NULL,\n"
    "    updated_at BIGINT NOT NULL,\n"
    "    expires_at BIGINT,\n"
    "    digest     BIGINT NOT NULL,\n"
    "    doc        JSONB,\n"
    "    value      BYTEA  NOT NULL,\n"
    "    PRIMARY KEY (ns, key)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS quorvane_store_expiry ON quorvane_store (expires_at);\n"
    // Vectors and MessagePack barely compress: kept out of line as they are,
    // a search reads them without inflating each one.
    "ALTER TABLE quorvane_store ALTER COLUMN value SET STORAGE EXTERNAL, ALTER COLUMN doc SET STORAGE EXTERNAL;\n"
    "CREATE TABLE IF NOT EXISTS quorvane_store_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "INSERT INTO quorvane_store_meta (name, value) VALUES ('schema_version', '1') ON CONFLICT DO NOTHING;\n";

struct Column {
  const char* name;
  const char* type;
};
constexpr Column kColumns[] = {{"ns", "bytea"},         {"key", "bytea"},    {"created_at", "bigint"},
                               {"updated_at", "bigint"}, {"expires_at", "bigint"}, {"digest", "bigint"},
                               {"doc", "jsonb"},         {"value", "bytea"}};

// Connects creating the tables one at a time: two first connects at once
// would otherwise race in the catalogue.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(hashtextextended('quorvane_store schema', 0))";
constexpr const char* kTables =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
    "AND table_name IN ('quorvane_store', 'quorvane_store_meta')";
constexpr const char* kColumnsQuery =
    "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = current_schema() "
    "AND table_name = 'quorvane_store' ORDER BY ordinal_position";
constexpr const char* kVersion = "SELECT value FROM quorvane_store_meta WHERE name = 'schema_version'";

constexpr const char* kUpsert =
    "INSERT INTO quorvane_store (ns, key, created_at, updated_at, expires_at, digest, doc, value) "
    "VALUES ($1, $2, $3, $3, $4, $5, $6::jsonb, $7) ON CONFLICT (ns, key) DO UPDATE SET "
    "updated_at = EXCLUDED.updated_at, expires_at = EXCLUDED.expires_at, digest = EXCLUDED.digest, "
    "doc = EXCLUDED.doc, value = EXCLUDED.value";
// A few expired items go with every put, after its write and never the row
// it wrote; rows another writer holds are skipped, not waited for, so
// writers never wait on each other's purges. Expiry times past 2^63 are
// stored negative: never.
constexpr const char* kPurge =
    "DELETE FROM quorvane_store WHERE (ns, key) IN (SELECT ns, key FROM quorvane_store "
    "WHERE expires_at BETWEEN 0 AND $1 AND NOT (ns = $2 AND key = $3) LIMIT 16 FOR UPDATE SKIP LOCKED)";
constexpr const char* kColumnsRead = "ns, key, created_at, updated_at, expires_at, digest, value";
constexpr const char* kGet =
    "SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store WHERE ns = $1 AND key = $2";
constexpr const char* kGetLocked =
    "SELECT ns, key, created_at, updated_at, expires_at, digest, value FROM quorvane_store WHERE ns = $1 AND key = $2 "
    "FOR UPDATE";
constexpr const char* kDropExpired =
    "DELETE FROM quorvane_store WHERE ns = $1 AND key = $2 AND expires_at BETWEEN 0 AND $3";
constexpr const char* kDelete = "DELETE FROM quorvane_store WHERE ns = $1 AND key = $2";
constexpr const char* kNamespacesAll = "SELECT DISTINCT ns FROM quorvane_store ORDER BY ns LIMIT $1";
constexpr const char* kNamespacesRange =
    "SELECT DISTINCT ns FROM quorvane_store WHERE ns >= $1 AND ns < $2 ORDER BY ns LIMIT $3";
constexpr const char* kCount = "SELECT COUNT(*) FROM quorvane_store";

[[noreturn]] void fail(const char* step, const std::exception& e) {
  throw Error::other(fmt::format("{} {}: {}", kStore, step, e.what()));
}

// fn(lease) on the blocking pool with a pooled connection; engine failures
// come back as Error::other naming the operation.
template <class F>
auto run(std::shared_ptr<PgPool> pool, const char* step, F fn) {
  auto job = [pool = std::move(pool), step, fn = std::move(fn)]() mutable {
    try {
      auto lease = pool->acquire();
      return fn(lease);
    } catch (const PgError& e) {
      fail(step, e);
    }
  };
  return rt::blocking(std::move(job));
}

core::RowView row_of(const sql::PgResult& r, int i) {
  core::RowView row;
  row.ns = r.bytes_view(i, 0);
  row.key = r.bytes_view(i, 1);
  row.created_at = r.int64(i, 2);
  row.updated_at = r.int64(i, 3);
  if (!r.is_null(i, 4)) row.expires_at = r.int64(i, 4);
  row.digest = r.int64(i, 5);
  row.value = r.bytes_view(i, 6);
  return row;
}

PgParam limit_param(std::optional<std::size_t> n) {
  if (!n) return PgParam::null();
  return PgParam(static_cast<std::int64_t>(std::min<std::uint64_t>(*n, INT64_MAX)));
}

// The value as jsonb text, or nullopt where jsonb cannot hold it (a NUL
// character; the test errs towards nullopt, which only costs speed).
std::optional<std::string> doc_text(const nlohmann::json& value) {
  std::string text = json::dump_compact(value);
  if (text.find("\\u0000") != std::string::npos) return std::nullopt;
  return text;
}

// A text[] literal of the tokens, or nullopt when one holds a NUL.
std::optional<std::string> path_literal(const std::vector<std::string>& tokens) {
  std::string out = "{";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].find('\0') != std::string::npos) return std::nullopt;
    if (i) out += ',';
    out += '"';
    for (char c : tokens[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// ---- Connecting ----

// Empty when the tables are the ones this build writes, else why not.
std::string schema_fault(const PgPool::Lease& c) {
  auto cols = c.exec(kColumnsQuery);
  bool same = cols.rows() == static_cast<int>(std::size(kColumns));
  for (int i = 0; same && i < cols.rows(); ++i)
    same = cols.text(i, 0) == kColumns[i].name && cols.text(i, 1) == kColumns[i].type;
  std::optional<std::string> version;
  if (same) {
    auto v = c.exec(kVersion);
    if (v.rows() == 1) version = v.text(0, 0);
  }
  return core::schema_fault(same, version);
}

void prepare_schema(const PgPool::Lease& c) {
  c.exec("BEGIN");
  c.exec(kSchemaLock);
  auto found = c.exec(kTables);
  if (found.rows() == 0) {
    c.exec_simple(kSchema);
  } else if (found.rows() != 2) {
    throw Error::other(fmt::format("{} connect: the database holds only part of a store's tables", kStore));
  }
  if (std::string fault = schema_fault(c); !fault.empty())
    throw Error::other(fmt::format("{} connect: {}", kStore, fault));
  c.exec("COMMIT");
}

bool speaks_utf8(PGconn* conn) {
  const char* server = PQparameterStatus(conn, "server_encoding");
  const char* client = PQparameterStatus(conn, "client_encoding");
  return server && client && std::string_view(server) == "UTF8" && std::string_view(client) == "UTF8";
}

}  // namespace

asio::awaitable<std::shared_ptr<PostgresStore>> PostgresStore::connect(std::string dsn, core::Clock clock) {
  auto job = [dsn = std::move(dsn), clock]() mutable {
    std::shared_ptr<PgPool> pool;
    try {
      pool = PgPool::create(dsn);
    } catch (const PgError& e) {
      fail("connect", e);
    }
    bool docs = false;
    try {
      auto c = pool->acquire();
      // A failure leaves the transaction open; the lease's release rolls it
      // back, so nothing half made stays.
      prepare_schema(c);
      docs = speaks_utf8(c.get());
    } catch (const PgError& e) {
      fail("connect", e);
    }
    return std::make_shared<PostgresStore>(std::move(pool), docs, clock);
  };
  co_return co_await rt::blocking(std::move(job));
}


asio::awaitable<void> PostgresStore::put(const core::Namespace& ns, const std::string& key,
                                         const nlohmann::json& value, std::optional<std::uint64_t> ttl_ms) {
  std::string ns_key = core::namespace_key(ns);
  std::string bytes = core::value_bytes(value);
  const std::int64_t digest = core::row_digest(ns_key, key, bytes);
  std::optional<std::string> doc;
  if (docs_) doc = doc_text(value);
  const std::uint64_t now = clock_();
  const std::optional<std::uint64_t> expires = core::expiry_after(now, ttl_ms);
  std::vector<PgParam> upsert{PgParam::bytes(ns_key),
                              PgParam::bytes(key),
                              PgParam(core::time_column(now)),
                              expires ? PgParam(core::time_column(*expires)) : PgParam::null(),
                              PgParam(digest),
                              doc ? PgParam(*doc) : PgParam::null(),
                              PgParam::bytes(bytes)};
  std::vector<PgParam> purge{PgParam(core::time_column(now)), upsert[0], upsert[1]};
  auto job = [upsert = std::move(upsert), purge = std::move(purge)](const PgPool::Lease& c) {
    // One round trip: the write, then the purge.
    c.pipeline({{kUpsert, upsert}, {kPurge, purge}}, nullptr, true);
  };
  co_await run(pool_, "put", std::move(job));
}

asio::awaitable<std::optional<core::StoreItem>> PostgresStore::get(const core::Namespace& ns, const std::string& key) {
  auto job = [ns_key = core::namespace_key(ns), key, clock = clock_](const PgPool::Lease& c) -> std::optional<core::StoreItem> {
    const std::uint64_t now = clock();
    {
      auto r = c.exec_cached(kGet, {PgParam::bytes(ns_key), PgParam::bytes(key)}, true);
      if (r.rows() == 0) return std::nullopt;
      const core::RowView row = row_of(r, 0);
      if (!core::row_expired(row, now)) return core::decode_row(row, kStore);
    }
    c.exec_cached(kDropExpired, {PgParam::bytes(ns_key), PgParam::bytes(key), PgParam(core::time_column(now))});
    return std::nullopt;
  };
  co_return co_await run(pool_, "get", std::move(job));
}

asio::awaitable<std::optional<core::StoreItem>> PostgresStore::pop(const core::Namespace& ns, const std::string& key) {
  auto job = [ns_key = core::namespace_key(ns), key, clock = clock_](const PgPool::Lease& c) -> std::optional<core::StoreItem> {
    // The row is locked, read and removed in one transaction; one that does
    // not decode stays (the release rolls back).
    c.exec("BEGIN");
    const std::uint64_t now = clock();
    std::optional<core::StoreItem> item;
    {
      auto r = c.exec_cached(kGetLocked, {PgParam::bytes(ns_key), PgParam::bytes(key)}, true);
      if (r.rows() == 0) {
        c.exec("COMMIT");
        return std::nullopt;
      }
      const core::RowView row = row_of(r, 0);
      if (!core::row_expired(row, now)) item = core::decode_row(row, kStore);
    }
    c.exec_cached(kDelete, {PgParam::bytes(ns_key), PgParam::bytes(key)});
    c.exec("COMMIT");
    return item;
  };
  co_return co_await run(pool_, "pop", std::move(job));
}

asio::awaitable<bool> PostgresStore::remove(const core::Namespace& ns, const std::string& key) {
  auto job = [ns_key = core::namespace_key(ns), key](const PgPool::Lease& c) {
    return c.exec_cached(kDelete, {PgParam::bytes(ns_key), PgParam::bytes(key)}).affected() > 0;
  };
  co_return co_await run(pool_, "delete", std::move(job));
}

asio::awaitable<std::vector<core::StoreItem>> PostgresStore::search(const core::Namespace& prefix,
                                                                    const core::SearchQuery& query) {
  const std::uint64_t now = clock_();
  const std::string lo = core::namespace_key(prefix);
  std::vector<PgParam> params;
  std::string range = "TRUE";
  if (!lo.empty()) {
    params.push_back(PgParam::bytes(lo));
    params.push_back(PgParam::bytes(core::namespace_key_end(lo)));
    range = "ns >= $1 AND ns < $2";
  }
  params.push_back(PgParam(core::time_column(now)));
  const std::size_t now_at = params.size();
  // Expired items under the prefix go in the same statement (those another
  // statement holds are skipped, so purges never wait on each other); the
  // read sees the rows as they were before, so it filters them out itself.
  std::string sql = fmt::format(
      "WITH purged AS (DELETE FROM quorvane_store WHERE (ns, key) IN (SELECT ns, key FROM quorvane_store "
      "WHERE {0} AND expires_at BETWEEN 0 AND ${1} FOR UPDATE SKIP LOCKED)) "
      "SELECT {2} FROM quorvane_store WHERE {0} AND (expires_at IS NULL OR expires_at < 0 OR expires_at > ${1})",
      range, now_at, kColumnsRead);
  // Each pair narrows the rows in the database where jsonb can say it:
  // jsonb equality holds wherever the store's does (1 and 1.0 alike; a
  // negative index counts from the end), so nothing that matches is lost,
  // and the exact test on the decoded values decides.
  for (const auto& [path, expected] : query.matches) {
    if (!docs_) break;
    std::optional<std::string> want = doc_text(expected);
    std::optional<std::string> at = path_literal(json::pointer_tokens(path));
    if (!want || !at) continue;
    if (at->size() == 2) {
      params.push_back(PgParam(*want));
      sql += fmt::format(" AND (doc IS NULL OR doc = ${}::jsonb)", params.size());
    } else {
      params.push_back(PgParam(*at));
      params.push_back(PgParam(*want));
      sql += fmt::format(" AND (doc IS NULL OR doc #> ${}::text[] = ${}::jsonb)", params.size() - 1, params.size());
    }
  }
  core::SearchQuery rest = query;
  const bool exact_in_sql = query.matches.empty() && !(query.query_text && !query.query_text->empty());
  if (exact_in_sql) {
    // Nothing left to test here: the database orders and pages.
    sql += " ORDER BY updated_at DESC, ns, key";
    params.push_back(limit_param(query.limit));
    params.push_back(PgParam(static_cast<std::int64_t>(std::min<std::uint64_t>(query.offset.value_or(0), INT64_MAX))));
    sql += fmt::format(" LIMIT ${} OFFSET ${}", params.size() - 1, params.size());
    rest.limit.reset();
    rest.offset.reset();
  } else {
    sql += " ORDER BY ns, key";
  }
  auto job = [sql = std::move(sql), params = std::move(params)](const PgPool::Lease& c) {
    auto r = c.exec_binary(sql.c_str(), params);
    std::vector<core::PendingRow> rows;
    rows.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) rows.push_back(core::pending_row(row_of(r, i), kStore));
    return rows;
  };
  std::vector<core::PendingRow> rows = co_await run(pool_, "search", std::move(job));
  co_return core::search_rows(std::move(rows), rest, kStore);
}

asio::awaitable<std::vector<core::Namespace>> PostgresStore::list_namespaces(const core::Namespace& prefix,
                                                                             std::optional<std::size_t> limit) {
  auto job = [lo = core::namespace_key(prefix), n = limit_param(limit)](const PgPool::Lease& c) {
    auto r = lo.empty() ? c.exec_cached(kNamespacesAll, {n}, true)
                        : c.exec_cached(kNamespacesRange,
                                        {PgParam::bytes(lo), PgParam::bytes(core::namespace_key_end(lo)), n}, true);
    std::vector<core::Namespace> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(core::stored_namespace(r.bytes_view(i, 0), kStore));
    return out;
  };
  co_return co_await run(pool_, "list_namespaces", std::move(job));
}

asio::awaitable<std::size_t> PostgresStore::count() {
  auto job = [](const PgPool::Lease& c) { return static_cast<std::size_t>(c.exec_cached(kCount, {}).int64(0, 0)); };
  co_return co_await run(pool_, "len", std::move(job));
}

}  // namespace qv::memory_postgres
