// The key-value store in one SQLite file, shared by every process that opens
// it: table quorvane_store (one row an item, in store order by its primary
// key) and quorvane_store_meta (the schema version). Every handle from one
// open shares one connection; each statement runs on the blocking pool.
// Writes take the write lock up front and wait out other processes' writes;
// each put also removes a few expired items, so short-lived items do not pile
// up.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/store.hpp"

namespace qv::sql {
struct SharedConnection;
}

namespace qv::memory_sqlite {

namespace asio = boost::asio;

class SqliteStore final : public core::Store {
 public:
  // Opens (creating) the file and its tables, or checks the tables found.
  // Throws Error::other "SqliteStore open: ..." with nothing written for a
  // file that is no SQLite database or holds tables of another shape or
  // schema version.
  static asio::awaitable<std::shared_ptr<SqliteStore>> open(std::string path, core::Clock clock = &core::system_now_ms);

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

  const std::string& path() const noexcept { return path_; }

  SqliteStore(std::shared_ptr<sql::SharedConnection> conn, std::string path, core::Clock clock)
      : conn_(std::move(conn)), path_(std::move(path)), clock_(clock) {}

 private:
  std::shared_ptr<sql::SharedConnection> conn_;
  std::string path_;
  core::Clock clock_;
};

}  // namespace qv::memory_sqlite
