#include "cache/sqlite_store.hpp"

#include <chrono>
#include <cstring>

#include "cache/record.hpp"
#include "core/error.hpp"
#include "sql/sqlite.hpp"

namespace qv::cache {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS llm_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL)";

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

// Runs fn(db) under the store's lock on the blocking pool; engine and record
// failures come back as Error::other with their text.
// The lock never poisons: a failed statement leaves the connection usable.
template <class F>
auto run(const std::shared_ptr<sql::SharedConnection>& conn, F fn) {
  auto guarded = [fn = std::move(fn)](sql::Database& db) mutable {
    try {
      return fn(db);
    } catch (const sql::SqliteError& e) {
      throw Error::other(e.message());
    } catch (const RecordError& e) {
      throw Error::other(e.what());
    }
  };
  return sql::run_locked(conn, std::move(guarded));
}

// Both tables have one shape: key TEXT PRIMARY KEY, value BLOB, ts_ms INTEGER.
// The statement texts are constants, so the connection prepares each once
// and reuses it (Database::cached keys them by address).
struct Table {
  const char* select;
  const char* insert;
  const char* remove;
  const char* clear;
};

constexpr Table kLlmTable{
    "SELECT value FROM llm_cache WHERE key = ?1",
    "INSERT OR REPLACE INTO llm_cache (key, value, ts_ms) VALUES (?1, ?2, ?3)",
    "DELETE FROM llm_cache WHERE key = ?1",
    "DELETE FROM llm_cache",
};

constexpr Table kEmbeddingTable{
    "SELECT value FROM embedding_cache WHERE key = ?1",
    "INSERT OR REPLACE INTO embedding_cache (key, value, ts_ms) VALUES (?1, ?2, ?3)",
    "DELETE FROM embedding_cache WHERE key = ?1",
    "DELETE FROM embedding_cache",
};

void require_blob(sql::Statement& st) {
  const int type = sqlite3_column_type(st.get(), 0);
  if (type != SQLITE_BLOB) {
    static constexpr const char* kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    throw Error::other(std::string("Invalid column type ") + kNames[type] + " at index: 0, name: value");
  }
}

// decode(bytes) of the value under `key` in the statement's current row, or
// nullopt when there is none.
template <class Decode>
auto read_row(sql::Database& db, const Table& table, std::string_view key, Decode& decode)
    -> std::optional<std::invoke_result_t<Decode&, std::string_view>> {
  sql::Statement st = db.cached(table.select);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  require_blob(st);
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st.get(), 0));
  const int n = sqlite3_column_bytes(st.get(), 0);
  return decode(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(n)));
}

// decode(bytes) of the value under `key`, on the blocking pool.
template <class Decode>
auto get_row(const std::shared_ptr<sql::SharedConnection>& conn, const Table& table, std::string_view key,
             Decode decode) {
  using Value = std::invoke_result_t<Decode&, std::string_view>;
  return run(conn, [&table, k = std::string(key), decode = std::move(decode)](sql::Database& db) mutable
                   -> std::optional<Value> { return read_row(db, table, k, decode); });
}

// The values under `keys` in their order, all read in one job.
template <class Decode>
auto get_rows(const std::shared_ptr<sql::SharedConnection>& conn, const Table& table, std::vector<std::string> keys,
              Decode decode) {
  using Value = std::invoke_result_t<Decode&, std::string_view>;
  return run(conn, [&table, keys = std::move(keys), decode = std::move(decode)](sql::Database& db) mutable {
    std::vector<std::optional<Value>> out;
    out.reserve(keys.size());
    for (const std::string& k : keys) out.push_back(read_row(db, table, k, decode));
    return out;
  });
}

// One row written through the connection's prepared insert.
void insert_row(sql::Database& db, const Table& table, std::string_view key, const std::string& blob) {
  sql::Statement st = db.cached(table.insert);
  st.bind(1, key);
  const int rc = sqlite3_bind_blob64(st.get(), 2, blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw db.error(rc);
  st.bind(3, now_ms());
  st.step();
}

// Stores make_blob() under `key`; the blob is made on the blocking pool too.
template <class Make>
asio::awaitable<void> put_row(const std::shared_ptr<sql::SharedConnection>& conn, const Table& table,
                              std::string_view key, Make make_blob) {
  return run(conn, [&table, k = std::string(key), make_blob = std::move(make_blob)](sql::Database& db) {
    insert_row(db, table, k, make_blob());
  });
}

// Stores make_blob(value) under each key, in order, in one job. Each row is
// its own statement, as separate puts would be: a failure stops there and
// keeps the rows stored before it.
template <class Value, class Make>
asio::awaitable<void> put_rows(const std::shared_ptr<sql::SharedConnection>& conn, const Table& table,
                               std::vector<std::pair<std::string, Value>> entries, Make make_blob) {
  return run(conn, [&table, entries = std::move(entries), make_blob = std::move(make_blob)](sql::Database& db) {
    for (const auto& [k, v] : entries) insert_row(db, table, k, make_blob(v));
  });
}

asio::awaitable<void> remove_row(const std::shared_ptr<sql::SharedConnection>& conn, const Table& table,
                                 std::string_view key) {
  return run(conn, [&table, k = std::string(key)](sql::Database& db) {
    sql::Statement st = db.cached(table.remove);
    st.bind(1, k);
    st.step();
  });
}

asio::awaitable<void> clear_table(const std::shared_ptr<sql::SharedConnection>& conn, const Table& table) {
  return run(conn, [&table](sql::Database& db) {
    sql::Statement st = db.cached(table.clear);
    st.step();
  });
}

class SqliteCache final : public Cache {
 public:
  explicit SqliteCache(std::shared_ptr<sql::SharedConnection> conn) : conn_(std::move(conn)) {}

  asio::awaitable<std::optional<core::ChatResponse>> get(std::string_view key) const override {
    return get_row(conn_, kLlmTable, key, [](std::string_view bytes) { return decode_cached_response(bytes); });
  }

  // The read on the caller's own thread, given up at the first wait: a
  // statement of another caller, a lock of another connection or process.
  // Then, and on any failure, get() does it again and reports it.
  ReadAtOnce get_at_once(std::string_view key) const noexcept override {
    ReadAtOnce out;
    std::unique_lock lock(conn_->mu, std::try_to_lock);
    if (!lock.owns_lock()) return out;
    sql::Database::NoBusyWait no_wait(conn_->db);
    try {
      auto decode = [](std::string_view bytes) { return decode_cached_response(bytes); };
      out.hit = read_row(conn_->db, kLlmTable, key, decode);
      out.none_stored = !out.hit;
    } catch (...) {
      out.hit.reset();
      out.none_stored = false;
    }
    return out;
  }

  asio::awaitable<void> put(std::string_view key, core::ChatResponse response) const override {
    return put_row(conn_, kLlmTable, key, [r = std::move(response)] { return encode_cached_response(r); });
  }

  asio::awaitable<void> remove(std::string_view key) const override { return remove_row(conn_, kLlmTable, key); }

  asio::awaitable<void> clear() const override { return clear_table(conn_, kLlmTable); }

 private:
  std::shared_ptr<sql::SharedConnection> conn_;
};


constexpr const char* kCreateEmbeddings =
    "CREATE TABLE IF NOT EXISTS embedding_cache (key TEXT PRIMARY KEY, value BLOB NOT NULL, ts_ms INTEGER NOT NULL)";

// Vectors are stored as their little-endian f32 bytes, nothing else.
std::string vector_blob(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

std::vector<float> blob_vector(const unsigned char* p, std::size_t n) {
  if (n % 4 != 0) throw Error::other("embedding blob not a multiple of 4 bytes: got " + std::to_string(n));
  std::vector<float> v(n / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t bits = std::uint32_t{p[i * 4]} | std::uint32_t{p[i * 4 + 1]} << 8 |
                               std::uint32_t{p[i * 4 + 2]} << 16 | std::uint32_t{p[i * 4 + 3]} << 24;
    std::memcpy(&v[i], &bits, 4);
  }
  return v;
}

class SqliteEmbeddingCache final : public EmbeddingCache {
 public:
  explicit SqliteEmbeddingCache(std::shared_ptr<sql::SharedConnection> conn) : conn_(std::move(conn)) {}

  asio::awaitable<std::optional<std::vector<float>>> get(std::string_view key) const override {
    return get_row(conn_, kEmbeddingTable, key, [](std::string_view bytes) {
      return blob_vector(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    });
  }

  asio::awaitable<void> put(std::string_view key, std::vector<float> vector) const override {
    return put_row(conn_, kEmbeddingTable, key, [v = std::move(vector)] { return vector_blob(v); });
  }

  asio::awaitable<void> remove(std::string_view key) const override {
    return remove_row(conn_, kEmbeddingTable, key);
  }

  asio::awaitable<void> clear() const override { return clear_table(conn_, kEmbeddingTable); }

  asio::awaitable<std::vector<std::optional<std::vector<float>>>> get_many(
      std::vector<std::string> keys) const override {
    return get_rows(conn_, kEmbeddingTable, std::move(keys), [](std::string_view bytes) {
      return blob_vector(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    });
  }

  asio::awaitable<void> put_many(std::vector<std::pair<std::string, std::vector<float>>> entries) const override {
    return put_rows(conn_, kEmbeddingTable, std::move(entries), [](const std::vector<float>& v) { return vector_blob(v); });
  }

 private:
  std::shared_ptr<sql::SharedConnection> conn_;
};

}  // namespace

namespace {

// Opens the store's one connection: a file gets WAL and NORMAL sync when the
// engine allows; nullopt is a private in-memory database without pragmas.
std::shared_ptr<sql::SharedConnection> open_connection(const std::optional<std::string>& path, const char* create) {
  if (path) {
    if (auto nul = path->find('\0'); nul != std::string::npos)
      throw Error::other("nul byte found in provided data at position: " + std::to_string(nul));
  }
  try {
    sql::OpenOptions options;
    options.mode = sql::OpenMode::ReadWriteCreate;
    options.uri = true;  // per connection, never SQLite's process-wide switch
    sql::Database db = sql::Database::open(path ? *path : ":memory:", options);
    if (path) {
      // Another journal or sync level still works; only concurrency suffers.
      try {
        db.exec("PRAGMA journal_mode=WAL");
      } catch (const sql::SqliteError&) {
      }
      try {
        db.setting("PRAGMA synchronous=NORMAL");
      } catch (const sql::SqliteError&) {
      }
    }
    db.exec(create);
    return std::make_shared<sql::SharedConnection>(std::move(db));
  } catch (const sql::SqliteError& e) {
    throw Error::other(e.message());
  }
}

}  // namespace

CachePtr open_sqlite_llm_cache(const std::optional<std::string>& path) {
  return std::make_shared<SqliteCache>(open_connection(path, kCreate));
}

EmbeddingCachePtr open_sqlite_embedding_cache(const std::optional<std::string>& path) {
  return std::make_shared<SqliteEmbeddingCache>(open_connection(path, kCreateEmbeddings));
}

}  // namespace qv::cache
