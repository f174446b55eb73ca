#include "graph/checkpoint_sqlite.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "graph/checkpoint_sql.hpp"

#include "sql/sqlite.hpp"

namespace qv::graph {

namespace {

using namespace checkpoint_sql;

// Makes the tables, and moves the rows and values of a file of an earlier
// layout over: its tables are made empty where missing, so that one script
// serves every file. Rows keep their order: threads are listed by rowid.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoint_schema (version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoint_entries ("
    " thread_id BLOB NOT NULL,"
    " list INTEGER NOT NULL,"
    " pos INTEGER NOT NULL,"
    " step INTEGER,"
    " ts_ms INTEGER,"
    " depth INTEGER,"
    " chain_bytes INTEGER,"
    " base INTEGER,"
    " meta BLOB,"
    " body BLOB NOT NULL,"
    " digest BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS quorvane_checkpoint_entries_key "
    "ON quorvane_checkpoint_entries (thread_id, list, pos);"
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoints ("
    " thread_id BLOB NOT NULL,"
    " seq INTEGER NOT NULL,"
    " step INTEGER NOT NULL,"
    " ts_ms INTEGER NOT NULL,"
    " depth INTEGER NOT NULL,"
    " chain_bytes INTEGER NOT NULL,"
    " base INTEGER NOT NULL,"
    " meta BLOB NOT NULL,"
    " state BLOB NOT NULL,"
    " digest BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS quorvane_checkpoint_items ("
    " thread_id BLOB NOT NULL,"
    " list INTEGER NOT NULL,"
    " pos INTEGER NOT NULL,"
    " item BLOB NOT NULL,"
    " digest BLOB NOT NULL,"
    " PRIMARY KEY (thread_id, list, pos));"
    "INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, step, ts_ms, depth, chain_bytes, base, meta, "
    "body, digest) SELECT thread_id, 0, seq, step, ts_ms, depth, chain_bytes, base, meta, state, digest "
    "FROM quorvane_checkpoints ORDER BY rowid;"
    "INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, body, digest) "
    "SELECT thread_id, list, pos, item, digest FROM quorvane_checkpoint_items;"
    "DROP TABLE quorvane_checkpoint_items;"
    "DROP TABLE quorvane_checkpoints;"
    // Kept empty: earlier builds look for it before they read the version,
    // which they then refuse by number.
    "CREATE TABLE quorvane_checkpoints (placeholder INTEGER);"
    "INSERT INTO quorvane_checkpoint_schema (version) SELECT 3 WHERE NOT EXISTS "
    "(SELECT 1 FROM quorvane_checkpoint_schema);"
    "UPDATE quorvane_checkpoint_schema SET version = 3 WHERE version < 3;";

constexpr const char* kColumns[] = {"thread_id", "list", "pos", "step", "ts_ms", "depth",
                                    "chain_bytes", "base", "meta", "body", "digest"};
// The rows' table of versions 1 and 2.
constexpr const char* kEarlierColumns[] = {"thread_id", "seq", "step", "ts_ms", "depth",
                                           "chain_bytes", "base", "meta", "state", "digest"};

constexpr const char* kThreads =
    "SELECT thread_id FROM quorvane_checkpoint_entries WHERE list = 0 GROUP BY thread_id ORDER BY MIN(rowid)";

constexpr const char* kCommit = "COMMIT";

// A put as one statement in its own transaction, which takes the write lock
// before it reads: the digest is NULL, so the NOT NULL constraint refuses the
// row, unless the thread's latest row has the digest $11 (none at all when
// $11 is NULL). SQLite numbers $N in order of first appearance: $10 comes
// before $11.
constexpr const char* kAppend =
    "INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, step, ts_ms, depth, chain_bytes, base, meta, "
    "body, digest) VALUES ($1, 0, $2, $3, $4, $5, $6, $7, $8, $9, (SELECT $10 WHERE (SELECT digest FROM "
    "quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0 ORDER BY pos DESC LIMIT 1) IS $11))";

std::int64_t as_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

template <class F>
auto guarded(F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const sql::SqliteError& e) {
    throw GraphError::checkpoint("sqlite: " + e.message());
  }
}

// Binds a row's ten columns to parameters 1 to 10.
void bind_row(sql::Statement& st, const std::string& thread, const StoredRow& r) {
  st.bind_blob(1, thread);
  st.bind(2, r.seq);
  st.bind(3, as_i64(r.step));
  st.bind(4, as_i64(r.ts_ms));
  st.bind(5, static_cast<std::int64_t>(r.depth));
  st.bind(6, as_i64(r.chain_bytes));
  st.bind(7, r.base);
  st.bind_blob(8, r.meta);
  st.bind_blob(9, r.state);
  st.bind_blob(10, r.digest);
}

void bind_item(sql::Statement& st, const std::string& thread, const StoredItem& item) {
  st.bind_blob(1, thread);
  st.bind(2, item.list);
  st.bind(3, item.pos);
  st.bind_blob(4, item.bytes);
  st.bind_blob(5, item.digest);
}

std::vector<StoredItem> read_items(sql::Statement& st) {
  std::vector<StoredItem> out;
  while (st.step()) {
    out.push_back(StoredItem{st.column_int(0), st.column_int(1), std::string(st.column_blob(2)),
                             std::string(st.column_blob(3))});
  }
  return out;
}

class SqliteTx final : public CheckpointTx {
 public:
  explicit SqliteTx(sql::Database& db) : db_(db) {}

  std::optional<RowHead> head(const std::string& thread) override {
    auto st = db_.cached(kHead);
    st.bind_blob(1, thread);
    if (!st.step()) return std::nullopt;
    return RowHead{st.column_int(0), static_cast<std::uint32_t>(st.column_int(1)),
                   static_cast<std::uint64_t>(st.column_int(2)), st.column_int(3), std::string(st.column_blob(4))};
  }
  std::vector<StoredRow> chain(const std::string& thread) override { return select(kChain, thread); }
  std::vector<StoredRow> rows(const std::string& thread) override { return select(kRows, thread); }
  std::uint64_t count(const std::string& thread) override {
    auto st = db_.cached(kCount);
    st.bind_blob(1, thread);
    st.step();
    return static_cast<std::uint64_t>(st.column_int(0));
  }
  void insert(const std::string& thread, const StoredRow& r) override {
    auto st = db_.cached(kInsert);
    bind_row(st, thread, r);
    st.step();
  }
  void rewrite(const std::string& thread, const StoredRow& r) override {
    auto st = db_.cached(kRewrite);
    st.bind(1, static_cast<std::int64_t>(r.depth));
    st.bind(2, as_i64(r.chain_bytes));
    st.bind(3, r.base);
    st.bind_blob(4, r.state);
    st.bind_blob(5, r.digest);
    st.bind_blob(6, thread);
    st.bind(7, r.seq);
    st.step();
  }
  void remove_thread(const std::string& thread) override {
    auto st = db_.cached(kRemoveThread);
    st.bind_blob(1, thread);
    st.step();
  }
  void insert_items(const std::string& thread, const std::vector<StoredItem>& items) override {
    for (const auto& item : items) {
      auto st = db_.cached(kInsertItem);
      bind_item(st, thread, item);
      st.step();
    }
  }
  std::vector<StoredItem> items(const std::string& thread, std::int64_t list, std::int64_t count) override {
    auto st = db_.cached(kItems);
    st.bind_blob(1, thread);
    st.bind(2, list);
    st.bind(3, count);
    return read_items(st);
  }
  std::vector<StoredItem> all_items(const std::string& thread) override {
    auto st = db_.cached(kAllItems);
    st.bind_blob(1, thread);
    return read_items(st);
  }
  std::int64_t max_list(const std::string& thread) override {
    auto st = db_.cached(kMaxList);
    st.bind_blob(1, thread);
    st.step();
    return st.column_int(0);
  }
  std::vector<std::int64_t> lists(const std::string& thread) override {
    auto st = db_.cached(kLists);
    st.bind_blob(1, thread);
    std::vector<std::int64_t> out;
    while (st.step()) out.push_back(st.column_int(0));
    return out;
  }
  void remove_list(const std::string& thread, std::int64_t list) override {
    auto st = db_.cached(kRemoveList);
    st.bind_blob(1, thread);
    st.bind(2, list);
    st.step();
  }
  void remove_before(const std::string& thread, std::int64_t seq) override {
    auto st = db_.cached(kRemoveBefore);
    st.bind_blob(1, thread);
    st.bind(2, seq);
    st.step();
  }

 private:
  std::vector<StoredRow> select(const char* sql, const std::string& thread) {
    auto st = db_.cached(sql);
    st.bind_blob(1, thread);
    std::vector<StoredRow> out;
    while (st.step()) {
      StoredRow r;
      r.seq = st.column_int(0);
      r.step = static_cast<std::uint64_t>(st.column_int(1));
      r.ts_ms = static_cast<std::uint64_t>(st.column_int(2));
      r.depth = static_cast<std::uint32_t>(st.column_int(3));
      r.chain_bytes = static_cast<std::uint64_t>(st.column_int(4));
      r.base = st.column_int(5);
      r.meta = st.column_blob(6);
      r.state = st.column_blob(7);
      r.digest = st.column_blob(8);
      out.push_back(std::move(r));
    }
    return out;
  }

  sql::Database& db_;
};

class SqliteBackend final : public CheckpointBackend {
 public:
  explicit SqliteBackend(sql::Database db) : db_(std::move(db)) {}

  void write(const std::string&, const std::string*, const std::function<void(CheckpointTx&)>& fn) override {
    std::lock_guard lock(mu_);
    // IMMEDIATE takes the write lock up front (waiting within the busy
    // time-out): a read that later turns into a write could fail at once.
    transaction("BEGIN IMMEDIATE", fn);
  }
  void read(const std::function<void(CheckpointTx&)>& fn) override {
    std::lock_guard lock(mu_);
    transaction("BEGIN", fn);
  }
  bool append_if_head(const std::string& thread, const std::string* head, const StoredRow& row,
                      const std::vector<StoredItem>& items) override {
    if (!items.empty()) {
      // Values and row in one transaction: a head that moved writes nothing.
      bool done = false;
      write(thread, nullptr, [&](CheckpointTx& tx) {
        std::optional<RowHead> now = tx.head(thread);
        if (head ? (!now || now->digest != *head) : now.has_value()) return;
        tx.insert_items(thread, items);
        tx.insert(thread, row);
        done = true;
      });
      return done;
    }
    std::lock_guard lock(mu_);
    return guarded([&] {
      auto st = db_.cached(kAppend);
      bind_row(st, thread, row);
      if (head) st.bind_blob(11, *head);
      try {
        st.step();
      } catch (const sql::SqliteError& e) {
        if (e.code() == SQLITE_CONSTRAINT_NOTNULL) return false;
        throw;
      }
      return true;
    });
  }
  std::vector<std::string> threads() override {
    std::lock_guard lock(mu_);
    return guarded([&] {
      auto st = db_.cached(kThreads);
      std::vector<std::string> out;
      while (st.step()) out.emplace_back(st.column_blob(0));
      return out;
    });
  }

 private:
  // `begin` is a constant: its statement is prepared once.
  void transaction(const char* begin, const std::function<void(CheckpointTx&)>& fn) {
    guarded([&] { db_.cached(begin).step(); });
    try {
      SqliteTx tx(db_);
      guarded([&] { fn(tx); });
      guarded([&] { db_.cached(kCommit).step(); });
    } catch (...) {
      if (!sqlite3_get_autocommit(db_.handle())) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::mutex mu_;
  sql::Database db_;
};

[[noreturn]] void open_failed(const std::string& path, const std::string& why) {
  throw GraphError::checkpoint(fmt::format("cannot open {}: {}", path, why));
}

std::vector<std::string> columns_of(sql::Database& db, const char* table) {
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, std::string_view(table));
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

// Checks what the file holds before anything is written to it: true when
// the tables are in place, false when they are still to be made (or a file
// of an earlier layout still to be moved over).
bool check_schema(sql::Database& db, const std::string& path) {
  bool has_schema = false, has_rows = false, has_items = false, has_entries = false;
  {
    auto st = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('quorvane_checkpoint_schema', "
        "'quorvane_checkpoints', 'quorvane_checkpoint_items', 'quorvane_checkpoint_entries')");
    while (st.step()) {
      const std::string name = st.column_text(0);
      (name == "quorvane_checkpoints"         ? has_rows
       : name == "quorvane_checkpoint_items"   ? has_items
       : name == "quorvane_checkpoint_entries" ? has_entries
                                               : has_schema) = true;
    }
  }
  if (!has_schema && !has_rows && !has_entries) return false;
  auto shape = [&] { open_failed(path, "its checkpoint tables have another shape"); };
  if (!has_schema) shape();
  std::int64_t version = 0;
  {
    auto st = db.prepare(kVersion);
    if (st.step()) version = st.column_int(0);
  }
  if (version > kSchemaVersion) {
    open_failed(path, fmt::format("its checkpoint schema version {} is newer than this build's {}", version,
                                  kSchemaVersion));
  }
  if (version < 1) shape();
  if (version < kSchemaVersion) {
    // An earlier layout's rows read as they are, once moved to the one table.
    if (!has_rows || has_entries || (version >= 2 && !has_items) ||
        !same_columns(columns_of(db, "quorvane_checkpoints"), kEarlierColumns))
      shape();
    return false;
  }
  if (!has_entries || !same_columns(columns_of(db, "quorvane_checkpoint_entries"), kColumns)) shape();
  return true;
}

}  // namespace

std::shared_ptr<DurableCheckpointer> open_sqlite_checkpointer(const std::string& path,
                                                              std::optional<std::uint64_t> keep_last) {
  std::optional<sql::Database> db;
  try {
    // Many processes may write one file: a writer waits its turn.
    db.emplace(sql::open_schema_file(path, std::chrono::milliseconds(60000),
                                     [&](sql::Database& d) { return check_schema(d, path); }, kCreate));
  } catch (const sql::SqliteError& e) {
    open_failed(path, e.message());
  }
  return std::make_shared<DurableCheckpointer>(std::make_unique<SqliteBackend>(std::move(*db)), keep_last);
}

}  // namespace qv::graph
