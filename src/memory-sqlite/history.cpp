#include "memory-sqlite/history.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "core/model_json.hpp"
#include "error/error.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "sql/sqlite.hpp"
#include "sync/fork_lock.hpp"
#include "trace/trace.hpp"

namespace qv::memory_sqlite {

const char* const kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    session_id TEXT NOT NULL,\n"
    "    seq INTEGER NOT NULL,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms INTEGER NOT NULL,\n"
    "    PRIMARY KEY (session_id, seq)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);\n"
    "CREATE TABLE IF NOT EXISTS system_pins (\n"
    "    session_id TEXT PRIMARY KEY,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms INTEGER NOT NULL\n"
    ");\n"
    "PRAGMA journal_mode = WAL;\n";

struct Store {
  explicit Store(sql::Database d) : db(std::move(d)) {}
  sql::Database db;
  sync::Mutex mu;
  bool broken = false;  // set when a job died of an internal fault holding mu
};

namespace {

constexpr const char* kAppend =
    "INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, COALESCE((SELECT MAX(seq)+1 FROM "
    "messages WHERE session_id=?1), 0), ?2, ?3)";
constexpr const char* kNextSeq = "SELECT COALESCE(MAX(seq), -1) + 1 FROM messages WHERE session_id = ?1";
constexpr const char* kInsert = "INSERT INTO messages (session_id, seq, message_json, ts_ms) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kReadPin = "SELECT message_json FROM system_pins WHERE session_id = ?1";
constexpr const char* kReadMessages = "SELECT message_json FROM messages WHERE session_id = ?1 ORDER BY seq ASC";
constexpr const char* kDeleteMessages = "DELETE FROM messages WHERE session_id = ?1";
constexpr const char* kDeletePin = "DELETE FROM system_pins WHERE session_id = ?1";
constexpr const char* kSetPin =
    "INSERT INTO system_pins (session_id, message_json, ts_ms) VALUES (?1, ?2, ?3) ON CONFLICT(session_id) DO "
    "UPDATE SET message_json=excluded.message_json, ts_ms=excluded.ts_ms";
constexpr const char* kCount = "SELECT COUNT(*) FROM messages WHERE session_id = ?1";
constexpr const char* kListSessions =
    "SELECT session_id FROM messages UNION SELECT session_id FROM system_pins ORDER BY session_id ASC";

// Milliseconds since the epoch (0 before it) as the tables store them.
std::int64_t now_ms() { return static_cast<std::int64_t>(rt::now_unix_ms()); }

[[noreturn]] void fail(const char* step, const std::exception& e) {
  throw Error::other(fmt::format("{}: {}", step, e.what()));
}

// fn(db) with the store's lock held; an internal fault poisons the store.
template <class F>
auto under_lock(Store& store, F& fn) -> std::invoke_result_t<F&, sql::Database&> {
  if (store.broken) throw Error::other("mutex poisoned");
  try {
    return fn(store.db);
  } catch (const Error&) {
    throw;
  } catch (...) {
    store.broken = true;
    throw;
  }
}

// Runs `fn(db)` on the blocking pool under the store's lock. A plain
// function, not a coroutine: the closure is moved into the job, never
// copied into a coroutine frame as a parameter.
template <class F>
auto locked(std::shared_ptr<Store> store, F fn) -> asio::awaitable<std::invoke_result_t<F&, sql::Database&>> {
  auto job = [store = std::move(store), fn = std::move(fn)]() mutable {
    std::lock_guard lock(store->mu);
    return under_lock(*store, fn);
  };
  return rt::blocking(std::move(job));
}

std::string serialize(const core::Message& m, const char* step) {
  try {
    return core::message_to_json(m);
  } catch (const std::exception& e) {
    fail(step, e);
  }
}

void run_one(sql::Database& db, const char* sql, const std::string& session, const char* step) {
  try {
    sql::Statement s = db.cached(sql);
    s.bind(1, session);
    s.step();
  } catch (const sql::SqliteError& e) {
    fail(step, e);
  }
}

}  // namespace

History sqlite_history_open(const std::string& path, std::string session) {
  if (path.find('\0') != std::string::npos) throw Error::other("sqlite_chat open: path holds a NUL character");
  sql::OpenOptions options;
  options.mode = sql::OpenMode::ReadWriteCreate;
  options.uri = true;
  std::optional<sql::Database> db;
  try {
    db.emplace(sql::Database::open(path, options));
  } catch (const sql::SqliteError& e) {
    fail("sqlite_chat open", e);
  }
  try {
    db->exec(kSchema);
    db->setting("PRAGMA synchronous = NORMAL");
  } catch (const sql::SqliteError& e) {
    fail("sqlite_chat schema", e);
  }
  return History{std::move(session), std::make_shared<Store>(std::move(*db))};
}

namespace {

void insert_message(sql::Database& db, const std::string& session, const std::string& json, std::int64_t ts) {
  sql::Statement s = db.cached(kAppend);
  s.bind(1, session);
  s.bind(2, json);
  s.bind(3, ts);
  s.step();
}

void note_append(const std::string& session) {
  trace::event(trace::Level::Debug, "quorvane_memory_sqlite", "sqlite_chat append", {trace::Field("session", session)});
}

}  // namespace

bool sqlite_history_append_at_once(const History& h, const core::Message& message) {
  std::string json = serialize(message, "message serialize");
  const std::int64_t ts = now_ms();
  std::unique_lock lock(h.store->mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  bool busy = false;
  auto job = [&](sql::Database& db) {
    sql::Database::NoBusyWait no_wait(db);
    try {
      insert_message(db, h.session, json, ts);
    } catch (const sql::SqliteError& e) {
      // A statement that met another connection's lock stored nothing.
      if (e.primary_code() != SQLITE_BUSY) fail("sqlite_chat append", e);
      busy = true;
    }
  };
  under_lock(*h.store, job);
  lock.unlock();
  if (busy) return false;
  note_append(h.session);
  return true;
}

asio::awaitable<void> sqlite_history_append(History h, core::Message message) {
  std::string json = serialize(message, "message serialize");
  const std::int64_t ts = now_ms();
  auto job = [session = h.session, json = std::move(json), ts](sql::Database& db) {
    try {
      insert_message(db, session, json, ts);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat append", e);
    }
  };
  co_await locked(h.store, std::move(job));
  note_append(h.session);
}

asio::awaitable<void> sqlite_history_append_all(History h, std::vector<core::Message> messages) {
  if (messages.empty()) co_return;
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const auto& m : messages) texts.push_back(serialize(m, "message serialize"));
  const std::int64_t ts = now_ms();
  auto job = [session = h.session, texts = std::move(texts), ts](sql::Database& db) {
    std::optional<sql::WriteTransaction> tx;
    try {
      tx.emplace(db);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat tx", e);
    }
    std::int64_t seq = 0;
    try {
      sql::Statement s = db.cached(kNextSeq);
      s.bind(1, session);
      if (!s.step()) throw sql::SqliteError(SQLITE_ERROR, "no row");
      seq = s.column_int(0);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat seq", e);
    }
    try {
      sql::Statement s = db.cached(kInsert);
      for (const auto& text : texts) {
        sqlite3_reset(s.get());
        s.bind(1, session);
        s.bind(2, seq++);
        s.bind(3, text);
        s.bind(4, ts);
        s.step();
      }
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat append_all", e);
    }
    try {
      tx->commit();
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat commit", e);
    }
  };
  co_await locked(h.store, std::move(job));
}

asio::awaitable<std::vector<core::Message>> sqlite_history_messages(History h) {
  auto job = [session = h.session](sql::Database& db) {
    std::vector<core::Message> out;
    std::optional<std::string> pin;
    try {
      sql::Statement s = db.cached(kReadPin);
      s.bind(1, session);
      if (s.step()) pin = s.column_text(0);
    } catch (const sql::SqliteError& e) {
      // Only a store without the pin table reads as "no pin"; any other
      // failure would silently drop the session's system message.
      const std::string what = e.what();
      if (!(e.primary_code() == SQLITE_ERROR && what.starts_with("no such table"))) fail("sqlite_chat pin", e);
    }
    if (pin) {
      try {
        out.push_back(core::message_from_json(*pin));
      } catch (const std::exception& e) {
        fail("system pin parse", e);
      }
    }
    sql::Statement s;
    try {
      s = db.cached(kReadMessages);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat messages prep", e);
    }
    try {
      s.bind(1, session);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat messages query", e);
    }
    for (;;) {
      std::string text;
      try {
        if (!s.step()) break;
        text = s.column_text(0);
      } catch (const sql::SqliteError& e) {
        fail("sqlite_chat row", e);
      }
      try {
        out.push_back(core::message_from_json(text));
      } catch (const std::exception& e) {
        fail("message parse", e);
      }
    }
    return out;
  };
  co_return co_await locked(h.store, std::move(job));
}

asio::awaitable<void> sqlite_history_clear(History h) {
  auto job = [session = h.session](sql::Database& db) {
    run_one(db, kDeleteMessages, session, "sqlite_chat clear");
  };
  co_await locked(h.store, std::move(job));
}

asio::awaitable<void> sqlite_history_delete_session(History h) {
  auto job = [session = h.session](sql::Database& db) {
    // One transaction: a failure never leaves the pin without its messages.
    std::optional<sql::WriteTransaction> tx;
    try {
      tx.emplace(db);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat delete msgs", e);
    }
    run_one(db, kDeleteMessages, session, "sqlite_chat delete msgs");
    run_one(db, kDeletePin, session, "sqlite_chat delete pin");
    try {
      tx->commit();
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat delete pin", e);
    }
  };
  co_await locked(h.store, std::move(job));
}

asio::awaitable<void> sqlite_history_set_system(History h, std::optional<core::Message> message) {
  if (!message) {
    auto job = [session = h.session](sql::Database& db) {
      run_one(db, kDeletePin, session, "sqlite_chat clear system");
    };
  co_await locked(h.store, std::move(job));
    co_return;
  }
  std::string json = serialize(*message, "system pin serialize");
  const std::int64_t ts = now_ms();
  auto job = [session = h.session, json = std::move(json), ts](sql::Database& db) {
    try {
      sql::Statement s = db.cached(kSetPin);
      s.bind(1, session);
      s.bind(2, json);
      s.bind(3, ts);
      s.step();
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat set_system", e);
    }
  };
  co_await locked(h.store, std::move(job));
}

asio::awaitable<std::uint64_t> sqlite_history_message_count(History h) {
  auto job = [session = h.session](sql::Database& db) -> std::uint64_t {
    try {
      sql::Statement s = db.cached(kCount);
      s.bind(1, session);
      if (!s.step()) throw sql::SqliteError(SQLITE_ERROR, "no row");
      const std::int64_t n = s.column_int(0);
      return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat count", e);
    }
  };
  co_return co_await locked(h.store, std::move(job));
}

asio::awaitable<std::vector<std::string>> sqlite_history_list_sessions(History h) {
  auto job = [](sql::Database& db) {
    std::vector<std::string> out;
    sql::Statement s;
    try {
      s = db.cached(kListSessions);
    } catch (const sql::SqliteError& e) {
      fail("sqlite_chat list prep", e);
    }
    for (;;) {
      try {
        if (!s.step()) break;
        out.push_back(s.column_text(0));
      } catch (const sql::SqliteError& e) {
        fail("row", e);
      }
    }
    return out;
  };
  co_return co_await locked(h.store, std::move(job));
}

}  // namespace qv::memory_sqlite
