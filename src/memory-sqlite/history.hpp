// Durable chat histories in one SQLite database: per session an ordered log
// of messages and at most one pinned message. All handles made from one open
// share one connection behind one lock; every statement runs on the
// blocking pool, never on a runtime worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.hpp"

namespace qv::memory_sqlite {

namespace asio = boost::asio;

struct Store;

// A session id and a shared handle on the store; cheap to copy.
struct History {
  std::string session;
  std::shared_ptr<Store> store;
};

// The schema run on every new connection.
extern const char* const kSchema;

// Opens (creating) the database, runs the schema on the calling thread.
// Throws Error::other "sqlite_chat open: ..." or "sqlite_chat schema: ...".
History sqlite_history_open(const std::string& path, std::string session);

asio::awaitable<void> sqlite_history_append(History h, core::Message message);
// The same append on the calling thread (never a runtime worker), given up
// before any wait: false, with nothing stored, when another caller holds the
// store or another connection the database's write lock; sqlite_history_append
// then waits its turn. Fails as sqlite_history_append does.
bool sqlite_history_append_at_once(const History& h, const core::Message& message);
// All or nothing, numbered consecutively after the session's last message.
asio::awaitable<void> sqlite_history_append_all(History h, std::vector<core::Message> messages);
// The pin first (when set), then the messages in order.
asio::awaitable<std::vector<core::Message>> sqlite_history_messages(History h);
asio::awaitable<void> sqlite_history_clear(History h);
asio::awaitable<void> sqlite_history_delete_session(History h);
asio::awaitable<void> sqlite_history_set_system(History h, std::optional<core::Message> message);
asio::awaitable<std::uint64_t> sqlite_history_message_count(History h);
// Every session with a message or a pin, once each, in byte order.
asio::awaitable<std::vector<std::string>> sqlite_history_list_sessions(History h);

}  // namespace qv::memory_sqlite
