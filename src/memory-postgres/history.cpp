#include "memory-postgres/history.hpp"

#include <fmt/format.h>

#include "core/model_json.hpp"
#include "error/error.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "sql/pg.hpp"
#include "trace/trace.hpp"

namespace qv::memory_postgres {

const char* const kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS quorvane_messages (\n"
    "    session_id   TEXT   NOT NULL,\n"
    "    seq          BIGINT NOT NULL,\n"
    "    message_json TEXT   NOT NULL,\n"
    "    ts_ms        BIGINT NOT NULL,\n"
    "    PRIMARY KEY (session_id, seq)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_quorvane_messages_session\n"
    "    ON quorvane_messages (session_id, seq);\n"
    "CREATE TABLE IF NOT EXISTS quorvane_system_pins (\n"
    "    session_id   TEXT PRIMARY KEY,\n"
    "    message_json TEXT NOT NULL,\n"
    "    ts_ms        BIGINT NOT NULL\n"
    ");\n";

namespace {

using sql::PgError;
using sql::PgPool;

constexpr const char* kLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
constexpr const char* kAppend =
    "INSERT INTO quorvane_messages (session_id, seq, message_json, ts_ms) VALUES ($1, COALESCE((SELECT MAX(seq)+1 "
    "FROM quorvane_messages WHERE session_id=$1), 0), $2, $3)";
constexpr const char* kNextSeq = "SELECT COALESCE(MAX(seq), -1) + 1 FROM quorvane_messages WHERE session_id = $1";
constexpr const char* kInsert =
    "INSERT INTO quorvane_messages (session_id, seq, message_json, ts_ms) VALUES ($1, $2, $3, $4)";
constexpr const char* kReadPin = "SELECT message_json FROM quorvane_system_pins WHERE session_id = $1";
constexpr const char* kReadMessages = "SELECT message_json FROM quorvane_messages WHERE session_id = $1 ORDER BY seq";
constexpr const char* kDeleteMessages = "DELETE FROM quorvane_messages WHERE session_id = $1";
constexpr const char* kDeletePin = "DELETE FROM quorvane_system_pins WHERE session_id = $1";
constexpr const char* kSetPin =
    "INSERT INTO quorvane_system_pins (session_id, message_json, ts_ms) VALUES ($1, $2, $3) ON CONFLICT (session_id) "
    "DO UPDATE SET message_json = EXCLUDED.message_json, ts_ms = EXCLUDED.ts_ms";
constexpr const char* kCount = "SELECT COUNT(*) FROM quorvane_messages WHERE session_id = $1";
constexpr const char* kSessions = "SELECT DISTINCT session_id FROM quorvane_messages";

// Writers that skip the advisory lock can still collide on the key.
constexpr int kWriteAttempts = 8;

// Milliseconds since the epoch (0 before it) as the tables store them.
std::int64_t now_ms() { return static_cast<std::int64_t>(rt::now_unix_ms()); }

[[noreturn]] void fail(const char* step, const std::exception& e) {
  throw Error::other(fmt::format("{}: {}", step, e.what()));
}

PgPool::Lease take(const std::shared_ptr<PgPool>& pool) {
  try {
    return pool->acquire();
  } catch (const PgError& e) {
    fail("pg_chat pool", e);
  }
}

template <class F>
auto step(const char* name, F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const PgError& e) {
    fail(name, e);
  }
}

std::string serialize(const core::Message& m) {
  try {
    return core::message_to_json(m);
  } catch (const std::exception& e) {
    fail("message serialize", e);
  }
}

// Runs `body` in a transaction that first locks the session; a unique
// violation from a writer that did not lock is retried a bounded number of
// times. The lease's release rolls back whatever failed.
template <class F>
void locked_write(PgPool::Lease& c, const std::string& session, const char* write_step, F body) {
  for (int attempt = 1;; ++attempt) {
    step("pg_chat tx", [&] { c.exec("BEGIN"); });
    try {
      step("pg_chat tx", [&] { c.exec(kLock, {session}); });
      body();
      step("pg_chat commit", [&] { c.exec("COMMIT"); });
      return;
    } catch (const Error&) {
      sql::PgResult r(PQexec(c.get(), "ROLLBACK"));
      (void)r;
      throw;
    } catch (const PgError& e) {
      sql::PgResult r(PQexec(c.get(), "ROLLBACK"));
      (void)r;
      if (e.sqlstate() == "23505" && attempt < kWriteAttempts) continue;
      fail(write_step, e);
    }
  }
}

}  // namespace

asio::awaitable<History> pg_history_connect(std::string dsn, std::string session) {
  auto job = [dsn = std::move(dsn), session = std::move(session)]() mutable {
    std::shared_ptr<PgPool> pool;
    try {
      pool = PgPool::create(dsn);
    } catch (const PgError& e) {
      fail("pg_chat pool", e);
    }
    {
      auto c = take(pool);
      step("pg_chat schema", [&] { c.exec_simple(kSchema); });
    }
    trace::event(trace::Level::Debug, "quorvane_memory_postgres", "pg_chat schema ready");
    return History{std::move(session), std::move(pool)};
  };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<void> pg_history_append(History h, core::Message message) {
  std::string json = serialize(message);
  const std::int64_t ts = now_ms();
  auto job = [h = std::move(h), json = std::move(json), ts] {
    auto c = take(h.pool);
    // The whole locked transaction goes out in one round trip.
    for (int attempt = 1;; ++attempt) {
      try {
        c.pipeline({{"BEGIN", {}}, {kLock, {h.session}}, {kAppend, {h.session, json, ts}}, {"COMMIT", {}}});
        return;
      } catch (const PgError& e) {
        if (PQtransactionStatus(c.get()) == PQTRANS_INERROR) {
          sql::PgResult r(PQexec(c.get(), "ROLLBACK"));
        }
        if (e.sqlstate() == "23505" && attempt < kWriteAttempts) continue;
        fail("pg_chat append", e);
      }
    }
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<void> pg_history_append_all(History h, std::vector<core::Message> messages) {
  if (messages.empty()) co_return;
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const auto& m : messages) texts.push_back(serialize(m));
  const std::int64_t ts = now_ms();
  auto job = [h = std::move(h), texts = std::move(texts), ts] {
    auto c = take(h.pool);
    locked_write(c, h.session, "pg_chat append_all", [&] {
      auto r = step("pg_chat seq", [&] { return c.exec(kNextSeq, {h.session}); });
      std::int64_t seq = step("pg_chat seq decode", [&] { return r.int64(0, 0); });
      for (const auto& text : texts) c.exec(kInsert, {h.session, seq++, text, ts});
    });
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<std::vector<core::Message>> pg_history_messages(History h) {
  auto job = [h = std::move(h)] {
    auto c = take(h.pool);
    std::vector<core::Message> out;
    auto pin = step("pg_chat pin", [&] { return c.exec(kReadPin, {h.session}); });
    if (pin.rows() > 1) throw Error::other("pg_chat pin: more than one row");
    if (pin.rows() == 1) {
      std::string text = step("pg_chat pin decode", [&] { return pin.text(0, 0); });
      try {
        out.push_back(core::message_from_json(text));
      } catch (const std::exception& e) {
        fail("pg_chat pin parse", e);
      }
    }
    auto rows = step("pg_chat select", [&] { return c.exec(kReadMessages, {h.session}); });
    for (int i = 0; i < rows.rows(); ++i) {
      std::string text = step("pg_chat msg decode", [&] { return rows.text(i, 0); });
      try {
        out.push_back(core::message_from_json(text));
      } catch (const std::exception& e) {
        fail("pg_chat msg parse", e);
      }
    }
    return out;
  };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<void> pg_history_clear(History h) {
  auto job = [h = std::move(h)] {
    auto c = take(h.pool);
    step("pg_chat clear", [&] { c.exec(kDeleteMessages, {h.session}); });
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<void> pg_history_delete_session(History h) {
  auto job = [h = std::move(h)] {
    auto c = take(h.pool);
    step("pg_chat tx", [&] { c.exec("BEGIN"); });
    step("pg_chat delete msgs", [&] { c.exec(kDeleteMessages, {h.session}); });
    step("pg_chat delete pin", [&] { c.exec(kDeletePin, {h.session}); });
    step("pg_chat commit", [&] { c.exec("COMMIT"); });
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<void> pg_history_set_system(History h, std::optional<core::Message> message) {
  std::optional<std::string> json;
  if (message) json = serialize(*message);
  const std::int64_t ts = now_ms();
  auto job = [h = std::move(h), json = std::move(json), ts] {
    auto c = take(h.pool);
    if (!json) {
      step("pg_chat clear pin", [&] { c.exec(kDeletePin, {h.session}); });
    } else {
      step("pg_chat set_system", [&] { c.exec(kSetPin, {h.session, *json, ts}); });
    }
  };
  co_await rt::blocking(std::move(job));
}

asio::awaitable<std::uint64_t> pg_history_message_count(History h) {
  auto job = [h = std::move(h)]() -> std::uint64_t {
    auto c = take(h.pool);
    auto r = step("pg_chat count", [&] { return c.exec(kCount, {h.session}); });
    const std::int64_t n = step("pg_chat count decode", [&] { return r.int64(0, 0); });
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  };
  co_return co_await rt::blocking(std::move(job));
}

asio::awaitable<std::vector<std::string>> pg_history_list_sessions(History h) {
  auto job = [h = std::move(h)] {
    auto c = take(h.pool);
    auto r = step("pg_chat sessions", [&] { return c.exec(kSessions); });
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(step("pg_chat sessions decode", [&] { return r.text(i, 0); }));
    return out;
  };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace qv::memory_postgres
