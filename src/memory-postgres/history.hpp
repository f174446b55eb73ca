// Durable chat histories in PostgreSQL: the same per-session log and pin as
// the SQLite store, over a connection pool shared by every handle made from
// one connect. Concurrent writers to one session serialise on an advisory
// lock of the session, so none fails and no position repeats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.hpp"

namespace qv::sql {
class PgPool;
}

namespace qv::memory_postgres {

namespace asio = boost::asio;

struct History {
  std::string session;
  std::shared_ptr<sql::PgPool> pool;
};

extern const char* const kSchema;

// Builds the pool, opens its first connection and creates the schema.
// Throws Error::other "pg_chat pool: ..." or "pg_chat schema: ...".
asio::awaitable<History> pg_history_connect(std::string dsn, std::string session);

asio::awaitable<void> pg_history_append(History h, core::Message message);
asio::awaitable<void> pg_history_append_all(History h, std::vector<core::Message> messages);
asio::awaitable<std::vector<core::Message>> pg_history_messages(History h);
asio::awaitable<void> pg_history_clear(History h);
asio::awaitable<void> pg_history_delete_session(History h);
asio::awaitable<void> pg_history_set_system(History h, std::optional<core::Message> message);
asio::awaitable<std::uint64_t> pg_history_message_count(History h);
// Sessions with at least one message, in no particular order.
asio::awaitable<std::vector<std::string>> pg_history_list_sessions(History h);

}  // namespace qv::memory_postgres
