// The row form of a store item, shared by the durable stores: what goes into
// a database row and how a row read back becomes an item again.
//
// A namespace is one byte string whose plain byte order is the store order:
// each label's bytes, a NUL byte written as 00 FF, then the terminator 00 01.
// So a namespace's items lie in one range of keys, [key(ns), end(ns)), that
// an index serves. Values are MessagePack (number kinds and every float bit
// kept); a CRC-32 over namespace, key and value shows a row altered outside
// the store. Times are stored as the signed 64-bit pattern of their value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"

namespace qv::core {

std::string namespace_key(const Namespace& ns);
// The least byte string above every key that begins with `key` (not empty).
std::string namespace_key_end(std::string key);
// Nullopt for bytes that no namespace encodes to.
std::optional<Namespace> namespace_from_key(std::string_view key);

std::string value_bytes(const nlohmann::json& value);
std::int64_t row_digest(std::string_view ns_key, std::string_view key, std::string_view value);

inline std::int64_t time_column(std::uint64_t t) { return static_cast<std::int64_t>(t); }
inline std::uint64_t time_from_column(std::int64_t c) { return static_cast<std::uint64_t>(c); }

// One row as a database hands it out (views valid while it holds the row).
struct RowView {
  std::string_view ns;
  std::string_view key;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;
  std::int64_t digest = 0;
  std::string_view value;
};

// A row whose value has not been decoded yet: what a search holds while it
// orders and pages.
struct PendingRow {
  Namespace ns;
  std::string key;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> expires_at_ms;
  std::int64_t digest = 0;
  std::string ns_key;
  std::string value;
};

bool row_expired(const RowView& row, std::uint64_t now);

// A stored namespace key as labels; Error::other "{store}: a stored
// namespace is damaged" for bytes no namespace encodes to.
Namespace stored_namespace(std::string_view key, const char* store);

// Why tables found are not the ones this build writes (empty when they are):
// `same_shape` tells the columns, `version` the schema version recorded.
std::string schema_fault(bool same_shape, const std::optional<std::string>& version);
constexpr const char* kSchemaVersion = "1";

// Throws Error::other "{store}: item at {ns}/{key} is damaged: ..." for a
// row that fails its check or does not decode.
PendingRow pending_row(const RowView& row, const char* store);
StoreItem decode_row(PendingRow row, const char* store);
StoreItem decode_row(const RowView& row, const char* store);

// The rows of a prefix scan (in store order) as the search result: expired
// rows already left out, filters applied, latest update first (ties in store
// order), then paged. Values are decoded only where a filter or the result
// needs them.
std::vector<StoreItem> search_rows(std::vector<PendingRow> rows, const SearchQuery& query, const char* store);

}  // namespace qv::core
