#include "core/store_rows.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "crypto/crc32.hpp"
#include "error/error.hpp"
#include "json/msgpack.hpp"
#include "par/pool.hpp"
#include "text/unicode.hpp"

namespace qv::core {

std::string namespace_key(const Namespace& ns) {
  std::string out;
  for (const std::string& label : ns) {
    for (char c : label) {
      out.push_back(c);
      if (c == '\0') out.push_back('\xff');
    }
    out.push_back('\0');
    out.push_back('\x01');
  }
  return out;
}

std::string namespace_key_end(std::string key) {
  // Every encoded namespace ends in 00 01; under it only 00 01 follows.
  key.back() = '\x02';
  return key;
}

std::optional<Namespace> namespace_from_key(std::string_view key) {
  Namespace ns;
  std::string label;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\0') {
      label.push_back(key[i]);
      continue;
    }
    if (++i == key.size()) return std::nullopt;
    if (key[i] == '\xff') {
      label.push_back('\0');
    } else if (key[i] == '\x01') {
      ns.push_back(std::move(label));
      label.clear();
    } else {
      return std::nullopt;
    }
  }
  if (!label.empty()) return std::nullopt;
  return ns;
}

std::string value_bytes(const nlohmann::json& value) {
  std::string out;
  json::msgpack::Bytes bytes = json::msgpack::encode(value);
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

std::int64_t row_digest(std::string_view ns_key, std::string_view key, std::string_view value) {
  // Lengths first, so that no shift of bytes between the parts keeps the sum.
  auto length = [](std::size_t n) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
    return b;
  };
  std::uint32_t c = crypto::crc32_update(0, length(ns_key.size()));
  c = crypto::crc32_update(c, length(key.size()));
  c = crypto::crc32_update(c, ns_key);
  c = crypto::crc32_update(c, key);
  c = crypto::crc32_update(c, value);
  return static_cast<std::int64_t>(c);
}

namespace {

[[noreturn]] void damaged(const char* store, const std::optional<Namespace>& ns, std::string_view key,
                          const char* why) {
  const std::string where = ns ? namespace_text(*ns) : std::string("[?]");
  throw Error::other(fmt::format("{}: item at {}/{} is damaged: {}", store, where,
                                 text::to_utf8_lossy(std::string(key)), why));
}

}  // namespace

bool row_expired(const RowView& row, std::uint64_t now) {
  return row.expires_at && expired_at(time_from_column(*row.expires_at), now);
}

Namespace stored_namespace(std::string_view key, const char* store) {
  std::optional<Namespace> ns = namespace_from_key(key);
  bool readable = ns.has_value();
  for (const std::string& label : ns.value_or(Namespace{})) readable = readable && text::is_valid_utf8(label);
  if (!readable) throw Error::other(fmt::format("{}: a stored namespace is damaged", store));
  return std::move(*ns);
}

std::string schema_fault(bool same_shape, const std::optional<std::string>& version) {
  if (!same_shape) return "table quorvane_store has another shape than this version writes";
  if (!version) return "table quorvane_store_meta holds no schema version";
  if (*version != kSchemaVersion)
    return fmt::format("store schema version {} is not the version {} this build reads", *version, kSchemaVersion);
  return {};
}

PendingRow pending_row(const RowView& row, const char* store) {
  std::optional<Namespace> ns = namespace_from_key(row.ns);
  if (row.digest != row_digest(row.ns, row.key, row.value)) damaged(store, ns, row.key, "its stored bytes fail their check");
  if (!ns) damaged(store, ns, row.key, "its namespace does not decode");
  PendingRow out;
  out.ns = std::move(*ns);
  out.key.assign(row.key);
  out.created_at_ms = time_from_column(row.created_at);
  out.updated_at_ms = time_from_column(row.updated_at);
  if (row.expires_at) out.expires_at_ms = time_from_column(*row.expires_at);
  out.digest = row.digest;
  out.ns_key.assign(row.ns);
  out.value.assign(row.value);
  return out;
}

StoreItem decode_row(PendingRow row, const char* store) {
  StoreItem item;
  try {
    const auto* p = reinterpret_cast<const std::uint8_t*>(row.value.data());
    item.value = json::msgpack::decode(std::span<const std::uint8_t>(p, row.value.size()));
  } catch (const json::msgpack::DecodeError&) {
    damaged(store, row.ns, row.key, "its value does not decode");
  }
  if (!text::is_valid_utf8(row.key)) damaged(store, row.ns, row.key, "its key is not UTF-8");
  for (const std::string& label : row.ns)
    if (!text::is_valid_utf8(label)) damaged(store, row.ns, row.key, "its namespace is not UTF-8");
  item.ns = std::move(row.ns);
  item.key = std::move(row.key);
  item.created_at_ms = row.created_at_ms;
  item.updated_at_ms = row.updated_at_ms;
  item.expires_at_ms = row.expires_at_ms;
  return item;
}

StoreItem decode_row(const RowView& row, const char* store) { return decode_row(pending_row(row, store), store); }

namespace {

// Rows [first, end) decoded, in order; on the data-parallel pool when there
// are many (a semantic search decodes every row of its namespace). The
// lowest row that fails is the one reported, however the work was split.
std::vector<StoreItem> decode_rows(std::vector<PendingRow>& rows, std::size_t first, std::size_t end,
                                   const char* store) {
  constexpr std::size_t kParallelFrom = 256;
  const std::size_t n = end - first;
  std::vector<StoreItem> items(n);
  if (n < kParallelFrom) {
    for (std::size_t i = 0; i < n; ++i) items[i] = decode_row(std::move(rows[first + i]), store);
    return items;
  }
  std::vector<std::exception_ptr> failed(n);
  par::for_each_index(n, 64, [&](std::size_t i) {
    try {
      items[i] = decode_row(std::move(rows[first + i]), store);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
  return items;
}

}  // namespace

std::vector<StoreItem> search_rows(std::vector<PendingRow> rows, const SearchQuery& query, const char* store) {
  const bool filtered = !query.matches.empty() || (query.query_text && !query.query_text->empty());
  std::vector<StoreItem> items;
  if (filtered) {
    std::optional<std::string> lowered;
    if (query.query_text) lowered = text::to_lower(*query.query_text);
    for (StoreItem& item : decode_rows(rows, 0, rows.size(), store))
      if (item_passes(item, query, lowered)) items.push_back(std::move(item));
    std::stable_sort(items.begin(), items.end(),
                     [](const StoreItem& a, const StoreItem& b) { return a.updated_at_ms > b.updated_at_ms; });
    const auto [first, end] = page_of(items.size(), query);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(end), items.end());
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
    return items;
  }
  // Ordered and paged before anything is decoded: only the page is.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PendingRow& a, const PendingRow& b) { return a.updated_at_ms > b.updated_at_ms; });
  const auto [first, end] = page_of(rows.size(), query);
  return decode_rows(rows, first, end, store);
}

}  // namespace qv::core
