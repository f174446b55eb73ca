#include "graph/checkpoint_postgres.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "graph/checkpoint_sql.hpp"

#include "sql/pg.hpp"

namespace qv::graph {

namespace {

using sql::PgError;
using sql::PgParam;
using sql::PgPool;

using namespace checkpoint_sql;
constexpr unsigned kConnectTimeoutS = 10;

// Makes the tables, and moves the rows and values of a database of an
// earlier layout over: its tables are made empty where missing, so that one
// script serves every database. Rows keep their numbers, which order the
// threads.
constexpr const char* kCreate =
    "SET LOCAL client_min_messages = warning;"  // no notice for each table already there
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoint_schema (version INTEGER NOT NULL);"
    "CREATE SEQUENCE IF NOT EXISTS quorvane_checkpoint_order;"
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoint_entries ("
    " thread_id BYTEA NOT NULL,"
    " list BIGINT NOT NULL,"
    " pos BIGINT NOT NULL,"
    " ord BIGINT,"
    " step BIGINT,"
    " ts_ms BIGINT,"
    " depth INTEGER,"
    " chain_bytes BIGINT,"
    " base BIGINT,"
    " meta BYTEA,"
    " body BYTEA NOT NULL,"
    " digest BYTEA NOT NULL,"
    " PRIMARY KEY (thread_id, list, pos));"
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoints ("
    " id BIGSERIAL,"
    " thread_id BYTEA NOT NULL,"
    " seq BIGINT NOT NULL,"
    " step BIGINT NOT NULL,"
    " ts_ms BIGINT NOT NULL,"
    " depth INTEGER NOT NULL,"
    " chain_bytes BIGINT NOT NULL,"
    " base BIGINT NOT NULL,"
    " meta BYTEA NOT NULL,"
    " state BYTEA NOT NULL,"
    " digest BYTEA NOT NULL,"
    " PRIMARY KEY (thread_id, seq));"
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoint_items ("
    " thread_id BYTEA NOT NULL,"
    " list BIGINT NOT NULL,"
    " pos BIGINT NOT NULL,"
    " item BYTEA NOT NULL,"
    " digest BYTEA NOT NULL,"
    " PRIMARY KEY (thread_id, list, pos));"
    "INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, ord, step, ts_ms, depth, chain_bytes, base, "
    "meta, body, digest) SELECT thread_id, 0, seq, id, step, ts_ms, depth, chain_bytes, base, meta, state, digest "
    "FROM quorvane_checkpoints;"
    "INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, body, digest) "
    "SELECT thread_id, list, pos, item, digest FROM quorvane_checkpoint_items;"
    "SELECT setval('quorvane_checkpoint_order', COALESCE((SELECT MAX(ord) FROM quorvane_checkpoint_entries), 0) + 1, "
    "false);"
    "DROP TABLE quorvane_checkpoint_items;"
    "DROP TABLE quorvane_checkpoints;"
    // Kept, without columns or pages: earlier builds look for it before they
    // read the version, which they then refuse by number.
    "CREATE TABLE quorvane_checkpoints ();"
    "INSERT INTO quorvane_checkpoint_schema (version) SELECT 3 WHERE NOT EXISTS "
    "(SELECT 1 FROM quorvane_checkpoint_schema);"
    "UPDATE quorvane_checkpoint_schema SET version = 3 WHERE version < 3;";

constexpr const char* kColumns[] = {"thread_id", "list", "pos", "ord", "step", "ts_ms", "depth",
                                    "chain_bytes", "base", "meta", "body", "digest"};
// The rows' table of versions 1 and 2.
constexpr const char* kEarlierColumns[] = {"id", "thread_id", "seq", "step", "ts_ms", "depth",
                                           "chain_bytes", "base", "meta", "state", "digest"};

// Any fixed number: the key of the lock that orders the creation of tables.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7320915644061829481)";
constexpr const char* kThreadLock = "SELECT pg_advisory_xact_lock(hashtextextended(encode($1, 'hex'), 0))";
constexpr const char* kThreads =
    "SELECT thread_id FROM quorvane_checkpoint_entries WHERE list = 0 GROUP BY thread_id ORDER BY MIN(ord)";

std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

template <class F>
auto guarded(F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const PgError& e) {
    throw GraphError::checkpoint("postgres: " + std::string(e.what()));
  }
}

// A row's ten columns as parameters 1 to 10.
std::vector<PgParam> row_params(const std::string& thread, const StoredRow& r) {
  return {PgParam::bytes(thread), r.seq, as_i64(r.step), as_i64(r.ts_ms), static_cast<std::int64_t>(r.depth),
          as_i64(r.chain_bytes), r.base, PgParam::bytes(r.meta), PgParam::bytes(r.state), PgParam::bytes(r.digest)};
}

std::vector<PgParam> item_params(const std::string& thread, const StoredItem& item) {
  return {PgParam::bytes(thread), item.list, item.pos, PgParam::bytes(item.bytes), PgParam::bytes(item.digest)};
}

std::vector<StoredItem> read_items(const sql::PgResult& r) {
  std::vector<StoredItem> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) out.push_back(StoredItem{r.int64(i, 0), r.int64(i, 1), r.bytes(i, 2), r.bytes(i, 3)});
  return out;
}

class PgTx final : public CheckpointTx {
 public:
  explicit PgTx(const PgPool::Lease& c) : c_(c) {}

  std::optional<RowHead> head(const std::string& thread) override {
    sql::PgResult r = c_.exec(kHead, {PgParam::bytes(thread)});
    if (r.rows() == 0) return std::nullopt;
    return RowHead{r.int64(0, 0), static_cast<std::uint32_t>(r.int64(0, 1)),
                   static_cast<std::uint64_t>(r.int64(0, 2)), r.int64(0, 3), r.bytes(0, 4)};
  }
  std::vector<StoredRow> chain(const std::string& thread) override { return select(kChain, thread); }
  std::vector<StoredRow> rows(const std::string& thread) override { return select(kRows, thread); }
  std::uint64_t count(const std::string& thread) override {
    return static_cast<std::uint64_t>(c_.exec(kCount, {PgParam::bytes(thread)}).int64(0, 0));
  }
  void insert(const std::string& thread, const StoredRow& r) override {
    c_.exec(kInsertOrdered, row_params(thread, r));
  }
  void rewrite(const std::string& thread, const StoredRow& r) override {
    c_.exec(kRewrite, {static_cast<std::int64_t>(r.depth), as_i64(r.chain_bytes), r.base, PgParam::bytes(r.state),
                       PgParam::bytes(r.digest), PgParam::bytes(thread), r.seq});
  }
  void remove_thread(const std::string& thread) override {
    c_.exec(kRemoveThread, {PgParam::bytes(thread)});
  }
  void insert_items(const std::string& thread, const std::vector<StoredItem>& items) override {
    for (const auto& item : items) c_.exec(kInsertItem, item_params(thread, item));
  }
  std::vector<StoredItem> items(const std::string& thread, std::int64_t list, std::int64_t count) override {
    return read_items(c_.exec(kItems, {PgParam::bytes(thread), list, count}));
  }
  std::vector<StoredItem> all_items(const std::string& thread) override {
    return read_items(c_.exec(kAllItems, {PgParam::bytes(thread)}));
  }
  std::int64_t max_list(const std::string& thread) override {
    return c_.exec(kMaxList, {PgParam::bytes(thread)}).int64(0, 0);
  }
  std::vector<std::int64_t> lists(const std::string& thread) override {
    sql::PgResult r = c_.exec(kLists, {PgParam::bytes(thread)});
    std::vector<std::int64_t> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(r.int64(i, 0));
    return out;
  }
  void remove_list(const std::string& thread, std::int64_t list) override {
    c_.exec(kRemoveList, {PgParam::bytes(thread), list});
  }
  void remove_before(const std::string& thread, std::int64_t seq) override {
    c_.exec(kRemoveBefore, {PgParam::bytes(thread), seq});
  }

 private:
  std::vector<StoredRow> select(const char* sql, const std::string& thread) {
    sql::PgResult r = c_.exec(sql, {PgParam::bytes(thread)});
    std::vector<StoredRow> out;
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
      StoredRow row;
      row.seq = r.int64(i, 0);
      row.step = static_cast<std::uint64_t>(r.int64(i, 1));
      row.ts_ms = static_cast<std::uint64_t>(r.int64(i, 2));
      row.depth = static_cast<std::uint32_t>(r.int64(i, 3));
      row.chain_bytes = static_cast<std::uint64_t>(r.int64(i, 4));
      row.base = r.int64(i, 5);
      row.meta = r.bytes(i, 6);
      row.state = r.bytes(i, 7);
      row.digest = r.bytes(i, 8);
      out.push_back(std::move(row));
    }
    return out;
  }

  const PgPool::Lease& c_;
};

class PgBackend final : public CheckpointBackend {
 public:
  explicit PgBackend(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

  void write(const std::string& thread, const std::string* other,
             const std::function<void(CheckpointTx&)>& fn) override {
    guarded([&] {
      PgPool::Lease c = pool_->acquire();
      c.exec("BEGIN");
      // Two threads' locks always in one order, so two forks never wait on
      // each other.
      std::vector<std::string> locks{thread};
      if (other && *other != thread) locks.push_back(*other);
      std::sort(locks.begin(), locks.end());
      for (const auto& t : locks) c.exec(kThreadLock, {PgParam::bytes(t)});
      PgTx tx(c);
      fn(tx);
      c.exec("COMMIT");
      // A failure leaves the transaction open: the lease's release rolls it back.
    });
  }
  void read(const std::function<void(CheckpointTx&)>& fn) override {
    guarded([&] {
      PgPool::Lease c = pool_->acquire();
      PgTx tx(c);
      fn(tx);
    });
  }
  bool append_if_head(const std::string& thread, const std::string* head, const StoredRow& row,
                      const std::vector<StoredItem>& items) override {
    return guarded([&] {
      PgPool::Lease c = pool_->acquire();
      std::vector<PgParam> params = row_params(thread, row);
      if (head) params.push_back(PgParam::bytes(*head));
      std::vector<std::int64_t> affected;
      // Locked as every writer of the thread is, all in one round trip, each
      // statement planned once per connection; the values go in under the
      // same test of the head as the row, before it.
      std::vector<std::pair<const char*, std::vector<PgParam>>> statements;
      statements.push_back({"BEGIN", {}});
      statements.push_back({kThreadLock, {PgParam::bytes(thread)}});
      for (const auto& item : items) {
        std::vector<PgParam> p = item_params(thread, item);
        if (head) p.push_back(PgParam::bytes(*head));
        statements.push_back({head ? kInsertItemAfter : kInsertItemFirst, std::move(p)});
      }
      statements.push_back({head ? kInsertAfter : kInsertFirst, std::move(params)});
      statements.push_back({"COMMIT", {}});
      c.pipeline(statements, &affected, /*prepare=*/true);
      return affected[2 + items.size()] == 1;
    });
  }
  std::vector<std::string> threads() override {
    return guarded([&] {
      PgPool::Lease c = pool_->acquire();
      sql::PgResult r = c.exec(kThreads);
      std::vector<std::string> out;
      for (int i = 0; i < r.rows(); ++i) out.push_back(r.bytes(i, 0));
      return out;
    });
  }

 private:
  std::shared_ptr<PgPool> pool_;
};

[[noreturn]] void connect_failed(const std::string& why) {
  throw GraphError::checkpoint(fmt::format("cannot connect: {}", why));
}

[[noreturn]] void unusable(const std::string& why) {
  throw GraphError::checkpoint(fmt::format("cannot use the database: {}", why));
}

std::vector<std::string> columns_of(const PgPool::Lease& c, const char* table) {
  sql::PgResult cols = c.exec(
      "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() "
      "AND table_name = $1 ORDER BY ordinal_position",
      {PgParam(std::string_view(table))});
  std::vector<std::string> names;
  for (int i = 0; i < cols.rows(); ++i) names.push_back(cols.text(i, 0));
  return names;
}

void ensure_schema(const PgPool::Lease& c) {
  c.exec("BEGIN");
  c.exec(kSchemaLock);
  sql::PgResult found = c.exec(
      "SELECT to_regclass('quorvane_checkpoint_schema') IS NOT NULL, to_regclass('quorvane_checkpoints') IS NOT NULL, "
      "to_regclass('quorvane_checkpoint_items') IS NOT NULL, to_regclass('quorvane_checkpoint_entries') IS NOT NULL");
  const bool has_schema = found.text(0, 0) == "t";
  const bool has_rows = found.text(0, 1) == "t";
  const bool has_items = found.text(0, 2) == "t";
  const bool has_entries = found.text(0, 3) == "t";
  if (!has_schema && !has_rows && !has_entries) {
    c.exec_simple(kCreate);
    c.exec("COMMIT");
    return;
  }
  auto shape = [] { unusable("its checkpoint tables have another shape"); };
  if (!has_schema) shape();
  sql::PgResult v = c.exec(kVersion);
  const std::int64_t version = v.int64(0, 0);
  if (version > kSchemaVersion) {
    unusable(
        fmt::format("its checkpoint schema version {} is newer than this build's {}", version, kSchemaVersion));
  }
  if (version < 1) shape();
  if (version < kSchemaVersion) {
    // An earlier layout's rows read as they are, once moved to the one table.
    if (!has_rows || has_entries || (version >= 2 && !has_items) ||
        !same_columns(columns_of(c, "quorvane_checkpoints"), kEarlierColumns))
      shape();
    c.exec_simple(kCreate);
  } else if (!has_entries || !same_columns(columns_of(c, "quorvane_checkpoint_entries"), kColumns)) {
    shape();
  }
  c.exec("COMMIT");
}

}  // namespace

std::shared_ptr<DurableCheckpointer> connect_postgres_checkpointer(const std::string& dsn,
                                                                   std::optional<std::uint64_t> keep_last) {
  std::shared_ptr<PgPool> pool;
  try {
    sql::PgPoolOptions options;
    options.connect_timeout_s = kConnectTimeoutS;
    pool = PgPool::create(dsn, options);
    PgPool::Lease c = pool->acquire();
    ensure_schema(c);
  } catch (const PgError& e) {
    connect_failed(e.what());
  }
  return std::make_shared<DurableCheckpointer>(std::make_unique<PgBackend>(std::move(pool)), keep_last);
}

}  // namespace qv::graph
