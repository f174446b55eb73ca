// The key-value store in one PostgreSQL database, shared by every process
// that connects to it: table quorvane_store (one row an item, its primary key
// in store order) and quorvane_store_meta (the schema version), over a
// connection pool. Each value is kept as exact bytes and, beside them, as
// jsonb, so that `matches` filters run in the database; the bytes decide.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/store.hpp"

namespace qv::sql {
class PgPool;
}

namespace qv::memory_postgres {

namespace asio = boost::asio;

class PostgresStore final : public core::Store {
 public:
  // Builds the pool (the DSN rules of the chat history), creates the tables
  // when missing or checks the ones found. Throws Error::other
  // "PostgresStore connect: ..." (never with the DSN in it), with nothing
  // written for tables of another shape or schema version.
  static asio::awaitable<std::shared_ptr<PostgresStore>> connect(std::string dsn,
                                                                 core::Clock clock = &core::system_now_ms);

  asio::awaitable<void> put(const core::Namespace& ns, const std::string& key, const nlohmann::json& value,
                            std::optional<std::uint64_t> ttl_ms) override;
  asio::awaitable<std::optional<core::StoreItem>> get(const core::Namespace& ns, const std::string& key) override;
  asio::awaitable<bool> remove(const core::Namespace& ns, const std::string& key) override;
  asio::awaitable<std::vector<core::StoreItem>> search(const core::Namespace& prefix,
                                                       const core::SearchQuery& query) override;
  asio::awaitable<std::vector<core::Namespace>> list_namespaces(const core::Namespace& prefix,
                                                                std::optional<std::size_t> limit) override;
  asio::awaitable<std::optional<core::StoreItem>> pop(const core::Namespace& ns, const std::string& key) override;
  asio::awaitable<std::size_t> count() override;

  // jsonb copies are written only where the database and the connection
  // speak UTF-8; elsewhere `matches` is decided on the bytes alone.
  PostgresStore(std::shared_ptr<sql::PgPool> pool, bool docs, core::Clock clock)
      : pool_(std::move(pool)), docs_(docs), clock_(clock) {}

 private:
  std::shared_ptr<sql::PgPool> pool_;
  bool docs_;
  core::Clock clock_;
};

}  // namespace qv::memory_postgres
