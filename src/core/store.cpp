#include "core/store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

// How many result pointers a thread keeps between searches (512 KiB).
constexpr std::size_t kKeptHits = 65536;

bool expired(const StoreItem& item, std::uint64_t now) { return expired_at(item.expires_at_ms, now); }

bool has_prefix(const Namespace& ns, const Namespace& prefix) {
  return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace

std::optional<std::uint64_t> expiry_after(std::uint64_t now, std::optional<std::uint64_t> ttl_ms) {
  if (!ttl_ms) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return *ttl_ms > kMax - now ? kMax : now + *ttl_ms;
}

bool item_passes(const StoreItem& item, const SearchQuery& query, const std::optional<std::string>& lowered_query) {
  for (const auto& [path, expected] : query.matches) {
    const nlohmann::json* found = json::pointer_get(item.value, path);
    if (!found || !json::equal(*found, expected)) return false;
  }
  if (lowered_query && !lowered_query->empty()) {
    if (text::to_lower(json::dump_compact(item.value)).find(*lowered_query) == std::string::npos) return false;
  }
  return true;
}

std::pair<std::size_t, std::size_t> page_of(std::size_t n, const SearchQuery& query) {
  const std::size_t first = std::min(query.offset.value_or(0), n);
  std::size_t end = n;
  if (query.limit && *query.limit < end - first) end = first + *query.limit;
  return {first, end};
}

std::string namespace_text(const Namespace& ns) {
  std::string out = "[";
  for (std::size_t i = 0; i < ns.size(); ++i) {
    if (i) out += ", ";
    json::append_string(out, ns[i]);
  }
  return out + "]";
}

std::uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

InMemoryStore::InMemoryStore(Clock clock) : cell_(std::make_shared<Cell>()), clock_(clock) {}

void InMemoryStore::put_now(const Namespace& ns, const std::string& key, const nlohmann::json& value,
                            std::optional<std::uint64_t> ttl_ms) {
  const std::uint64_t now = clock_();
  std::unique_lock lock(cell_->mu);
  MapKey k{ns, key};
  auto it = cell_->items.find(k);
  StoreItem item{ns, key, value, it != cell_->items.end() ? it->second.created_at_ms : now, now,
                 expiry_after(now, ttl_ms)};
  cell_->items.insert_or_assign(std::move(k), std::move(item));
}

std::optional<StoreItem> InMemoryStore::get_now(const Namespace& ns, const std::string& key) {
  const std::uint64_t now = clock_();
  std::unique_lock lock(cell_->mu);
  auto it = cell_->items.find(MapKey{ns, key});
  if (it == cell_->items.end()) return std::nullopt;
  if (expired(it->second, now)) {
    cell_->items.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<StoreItem> InMemoryStore::pop_now(const Namespace& ns, const std::string& key) {
  const std::uint64_t now = clock_();
  std::unique_lock lock(cell_->mu);
  auto it = cell_->items.find(MapKey{ns, key});
  if (it == cell_->items.end()) return std::nullopt;
  std::optional<StoreItem> out;
  if (!expired(it->second, now)) out = std::move(it->second);
  cell_->items.erase(it);
  return out;
}

std::size_t InMemoryStore::size() const {
  std::shared_lock lock(cell_->mu);
  return cell_->items.size();
}

bool InMemoryStore::remove_now(const Namespace& ns, const std::string& key) {
  std::unique_lock lock(cell_->mu);
  return cell_->items.erase(MapKey{ns, key}) > 0;
}

std::vector<StoreItem> InMemoryStore::search_now(const Namespace& prefix, const SearchQuery& query) {
  std::vector<StoreItem> out;
  search_visit(
      prefix, query, [&](std::size_t n) { out.reserve(n); }, [&](const StoreItem& item) { out.push_back(item); });
  return out;
}

void InMemoryStore::search_visit(const Namespace& prefix, const SearchQuery& query,
                                 const std::function<void(std::size_t)>& count,
                                 const std::function<void(const StoreItem&)>& visit) {
  const std::uint64_t now = clock_();
  std::optional<std::string> lowered;
  if (query.query_text) lowered = text::to_lower(*query.query_text);
  std::vector<MapKey> purge;
  {
    std::shared_lock lock(cell_->mu);
    // The map orders namespaces label by label, so every item under the
    // prefix lies in one run starting at the prefix itself.
    // Kept per thread: a search of a large run then allocates nothing (on a
    // heap full of small freed blocks every large request costs a sweep).
    thread_local std::vector<const StoreItem*> hits;
    hits.clear();
    for (auto it = cell_->items.lower_bound(MapKey{prefix, std::string()}); it != cell_->items.end(); ++it) {
      const auto& [k, item] = *it;
      if (!has_prefix(item.ns, prefix)) break;
      if (expired(item, now)) {
        purge.push_back(k);
        continue;
      }
      if (item_passes(item, query, lowered)) hits.push_back(&item);
    }
    // Sorted as pointers: only the items handed out are ever read again.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const StoreItem* a, const StoreItem* b) { return a->updated_at_ms > b->updated_at_ms; });
    const auto [offset, end] = page_of(hits.size(), query);
    count(end - offset);
    for (std::size_t i = offset; i < end; ++i) visit(*hits[i]);
    if (hits.capacity() > kKeptHits) std::vector<const StoreItem*>().swap(hits);
  }
  if (!purge.empty()) {
    std::unique_lock lock(cell_->mu);
    for (const auto& k : purge) {
      auto it = cell_->items.find(k);
      if (it != cell_->items.end() && expired(it->second, now)) cell_->items.erase(it);
    }
  }
}

std::vector<Namespace> InMemoryStore::list_namespaces_now(const Namespace& prefix,
                                                          std::optional<std::size_t> limit) const {
  std::set<Namespace> found;
  {
    std::shared_lock lock(cell_->mu);
    for (auto it = cell_->items.lower_bound(MapKey{prefix, std::string()});
         it != cell_->items.end() && has_prefix(it->second.ns, prefix); ++it)
      found.insert(it->second.ns);
  }
  std::vector<Namespace> out(found.begin(), found.end());
  if (limit && *limit < out.size()) out.resize(*limit);
  return out;
}

boost::asio::awaitable<void> InMemoryStore::put(const Namespace& ns, const std::string& key,
                                                const nlohmann::json& value, std::optional<std::uint64_t> ttl_ms) {
  put_now(ns, key, value, ttl_ms);
  co_return;
}

boost::asio::awaitable<std::optional<StoreItem>> InMemoryStore::get(const Namespace& ns, const std::string& key) {
  co_return get_now(ns, key);
}

boost::asio::awaitable<std::optional<StoreItem>> InMemoryStore::pop(const Namespace& ns, const std::string& key) {
  co_return pop_now(ns, key);
}

boost::asio::awaitable<std::size_t> InMemoryStore::count() { co_return size(); }

boost::asio::awaitable<bool> InMemoryStore::remove(const Namespace& ns, const std::string& key) {
  co_return remove_now(ns, key);
}

boost::asio::awaitable<std::vector<StoreItem>> InMemoryStore::search(const Namespace& prefix,
                                                                     const SearchQuery& query) {
  co_return search_now(prefix, query);
}

boost::asio::awaitable<std::vector<Namespace>> InMemoryStore::list_namespaces(const Namespace& prefix,
                                                                              std::optional<std::size_t> limit) {
  co_return list_namespaces_now(prefix, limit);
}

std::optional<std::pair<std::string, nlohmann::json>> semantic_value_unwrap(const nlohmann::json& stored) {
  if (!stored.is_object()) return std::nullopt;
  auto text = stored.find("_text");
  if (text == stored.end() || !text->is_string()) return std::nullopt;
  auto value = stored.find("value");
  return std::make_pair(text->get<std::string>(), value == stored.end() ? nlohmann::json(nullptr) : *value);
}

}  // namespace qv::core
