// The agents' long-term memory: JSON values under (namespace, key), with an
// optional time to live, searched by namespace prefix, JSON-pointer equality
// and a case-insensitive text match. InMemoryStore is process-local; the
// durable stores (memory-sqlite, memory-postgres) implement the same Store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sync/fork_lock.hpp"

namespace qv::core {

using Namespace = std::vector<std::string>;

struct StoreItem {
  Namespace ns;
  std::string key;
  nlohmann::json value;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> expires_at_ms;
  bool operator==(const StoreItem&) const = default;
};

struct SearchQuery {
  std::optional<std::string> query_text;
  std::vector<std::pair<std::string, nlohmann::json>> matches;  // pointer path -> expected value
  std::optional<std::size_t> limit;
  std::optional<std::size_t> offset;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual boost::asio::awaitable<void> put(const Namespace& ns, const std::string& key, const nlohmann::json& value,
                                           std::optional<std::uint64_t> ttl_ms) = 0;
  virtual boost::asio::awaitable<std::optional<StoreItem>> get(const Namespace& ns, const std::string& key) = 0;
  virtual boost::asio::awaitable<bool> remove(const Namespace& ns, const std::string& key) = 0;
  virtual boost::asio::awaitable<std::vector<StoreItem>> search(const Namespace& prefix,
                                                                const SearchQuery& query) = 0;
  virtual boost::asio::awaitable<std::vector<Namespace>> list_namespaces(const Namespace& prefix,
                                                                         std::optional<std::size_t> limit) = 0;
  // Removes and returns the live item in one step, so the item returned is
  // the one removed even while others write; an expired one is removed too.
  virtual boost::asio::awaitable<std::optional<StoreItem>> pop(const Namespace& ns, const std::string& key) = 0;
  // Items held, expired ones not yet removed included.
  virtual boost::asio::awaitable<std::size_t> count() = 0;
};
using StorePtr = std::shared_ptr<Store>;

// Milliseconds since the Unix epoch (0 before it).
using Clock = std::uint64_t (*)();
std::uint64_t system_now_ms();

// An item with this expiry time is expired at `now`.
inline bool expired_at(const std::optional<std::uint64_t>& expires_at_ms, std::uint64_t now) {
  return expires_at_ms && now >= *expires_at_ms;
}
// The expiry of a put at `now`; a huge time to live means "practically
// never", not an instant expiry.
std::optional<std::uint64_t> expiry_after(std::uint64_t now, std::optional<std::uint64_t> ttl_ms);
// `query`'s matches and text test (its text lower-cased in `lowered_query`).
bool item_passes(const StoreItem& item, const SearchQuery& query, const std::optional<std::string>& lowered_query);
// The [first, end) slice of `n` ordered candidates that `query`'s offset
// and limit keep.
std::pair<std::size_t, std::size_t> page_of(std::size_t n, const SearchQuery& query);
// A namespace as the error texts show it: ["a", "b"].
std::string namespace_text(const Namespace& ns);

// Copies share one map; every operation completes without suspending.
class InMemoryStore final : public Store {
 public:
  explicit InMemoryStore(Clock clock = &system_now_ms);

  boost::asio::awaitable<void> put(const Namespace& ns, const std::string& key, const nlohmann::json& value,
                                   std::optional<std::uint64_t> ttl_ms) override;
  boost::asio::awaitable<std::optional<StoreItem>> get(const Namespace& ns, const std::string& key) override;
  boost::asio::awaitable<bool> remove(const Namespace& ns, const std::string& key) override;
  boost::asio::awaitable<std::vector<StoreItem>> search(const Namespace& prefix, const SearchQuery& query) override;
  boost::asio::awaitable<std::vector<Namespace>> list_namespaces(const Namespace& prefix,
                                                                 std::optional<std::size_t> limit) override;

  // The same operations for synchronous callers.
  void put_now(const Namespace& ns, const std::string& key, const nlohmann::json& value,
               std::optional<std::uint64_t> ttl_ms);
  std::optional<StoreItem> get_now(const Namespace& ns, const std::string& key);
  bool remove_now(const Namespace& ns, const std::string& key);
  std::vector<StoreItem> search_now(const Namespace& prefix, const SearchQuery& query);
  // search_now's items handed to `visit` in order, read in place while the
  // store is held for reading (no copies), after `count` is told how many
  // there are; neither may use this store.
  void search_visit(const Namespace& prefix, const SearchQuery& query, const std::function<void(std::size_t)>& count,
                    const std::function<void(const StoreItem&)>& visit);
  std::vector<Namespace> list_namespaces_now(const Namespace& prefix, std::optional<std::size_t> limit) const;

  // pop under one exclusive hold.
  boost::asio::awaitable<std::optional<StoreItem>> pop(const Namespace& ns, const std::string& key) override;
  boost::asio::awaitable<std::size_t> count() override;
  std::optional<StoreItem> pop_now(const Namespace& ns, const std::string& key);
  // Entries held, expired ones not yet purged included.
  std::size_t size() const;

 private:
  using MapKey = std::pair<Namespace, std::string>;
  struct Cell {
    mutable sync::SharedMutex mu;
    std::map<MapKey, StoreItem> items;
  };
  std::shared_ptr<Cell> cell_;
  Clock clock_;
};

// The semantic store's wrapper {"_emb", "_text", "value"}: (text, payload),
// or nullopt when `stored` is not such a wrapper.
std::optional<std::pair<std::string, nlohmann::json>> semantic_value_unwrap(const nlohmann::json& stored);

}  // namespace qv::core
