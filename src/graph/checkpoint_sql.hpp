// The statements both checkpoint databases run, in the one syntax both
// read: parameters are $1, $2, ... numbered in the order they first appear.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace qv::graph::checkpoint_sql {

// A table's columns, in order, are exactly `want`.
template <std::size_t N>
bool same_columns(const std::vector<std::string>& have, const char* const (&want)[N]) {
  return std::equal(have.begin(), have.end(), std::begin(want), std::end(want));
}

// 1: each row a whole state or a change from the row before. 2: rows may
// also hold an outline whose values are in a table of their own. 3: rows and
// values in one table, quorvane_checkpoint_entries: list 0 holds the
// thread's checkpoints by put order, every other list a list of values by
// position; a put then writes one table and one index. Files of versions 1
// and 2 are brought to 3 by moving their rows and values over, unchanged.
inline constexpr int kSchemaVersion = 3;

#define QV_CHECKPOINT_ROW "pos, step, ts_ms, depth, chain_bytes, base, meta, body, digest"
#define QV_CHECKPOINT_COLUMNS "thread_id, list, " QV_CHECKPOINT_ROW
#define QV_CHECKPOINT_VALUES "$1, 0, $2, $3, $4, $5, $6, $7, $8, $9, $10"
#define QV_CHECKPOINT_LATEST "SELECT digest FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0 " \
  "ORDER BY pos DESC LIMIT 1"

inline constexpr const char* kHead =
    "SELECT pos, depth, chain_bytes, base, digest FROM quorvane_checkpoint_entries WHERE thread_id = $1 "
    "AND list = 0 ORDER BY pos DESC LIMIT 1";
// The rows from the last whole state on: the latest row names where its run of changes starts.
inline constexpr const char* kChain =
    "SELECT " QV_CHECKPOINT_ROW " FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0 AND pos >= "
    "COALESCE((SELECT base FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0 "
    "ORDER BY pos DESC LIMIT 1), 0) ORDER BY pos";
inline constexpr const char* kRows =
    "SELECT " QV_CHECKPOINT_ROW " FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0 ORDER BY pos";
inline constexpr const char* kCount =
    "SELECT COUNT(*) FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0";
// One row for certain: SQLite keeps no statement journal for it, as it
// would for an INSERT ... SELECT that might stop part way.
inline constexpr const char* kInsert =
    "INSERT INTO quorvane_checkpoint_entries (" QV_CHECKPOINT_COLUMNS ") VALUES (" QV_CHECKPOINT_VALUES ")";
// PostgreSQL numbers each row in `ord`, for the order of threads (SQLite has its rowid).
#define QV_CHECKPOINT_ORD "nextval('quorvane_checkpoint_order'), "
inline constexpr const char* kInsertOrdered =
    "INSERT INTO quorvane_checkpoint_entries (ord, " QV_CHECKPOINT_COLUMNS ") VALUES (" QV_CHECKPOINT_ORD
    QV_CHECKPOINT_VALUES ")";
// The conditional inserts, for a database where each statement is a round trip.
inline constexpr const char* kInsertAfter =
    "INSERT INTO quorvane_checkpoint_entries (ord, " QV_CHECKPOINT_COLUMNS ") SELECT " QV_CHECKPOINT_ORD
    QV_CHECKPOINT_VALUES " WHERE (" QV_CHECKPOINT_LATEST ") = $11";
inline constexpr const char* kInsertFirst =
    "INSERT INTO quorvane_checkpoint_entries (ord, " QV_CHECKPOINT_COLUMNS ") SELECT " QV_CHECKPOINT_ORD
    QV_CHECKPOINT_VALUES " WHERE NOT EXISTS (SELECT 1 FROM quorvane_checkpoint_entries WHERE thread_id = $1 "
    "AND list = 0)";
#undef QV_CHECKPOINT_ORD
inline constexpr const char* kRewrite =
    "UPDATE quorvane_checkpoint_entries SET depth = $1, chain_bytes = $2, base = $3, body = $4, digest = $5 "
    "WHERE thread_id = $6 AND list = 0 AND pos = $7";
// Rows and values alike.
inline constexpr const char* kRemoveThread = "DELETE FROM quorvane_checkpoint_entries WHERE thread_id = $1";
inline constexpr const char* kRemoveBefore =
    "DELETE FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0 AND pos < $2";
// Values are numbered from list 1 on: an upsert never meets a row.
#define QV_ITEM_INSERT "INSERT INTO quorvane_checkpoint_entries (thread_id, list, pos, body, digest) "
#define QV_ITEM_UPSERT " ON CONFLICT (thread_id, list, pos) DO UPDATE SET body = excluded.body, digest = excluded.digest"
inline constexpr const char* kInsertItem = QV_ITEM_INSERT "VALUES ($1, $2, $3, $4, $5)" QV_ITEM_UPSERT;
// The conditional forms, beside kInsertAfter and kInsertFirst in one round trip.
inline constexpr const char* kInsertItemAfter =
    QV_ITEM_INSERT "SELECT $1, $2, $3, $4, $5 WHERE (" QV_CHECKPOINT_LATEST ") = $6" QV_ITEM_UPSERT;
inline constexpr const char* kInsertItemFirst =
    QV_ITEM_INSERT "SELECT $1, $2, $3, $4, $5 WHERE NOT EXISTS "
    "(SELECT 1 FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = 0)" QV_ITEM_UPSERT;
#undef QV_ITEM_UPSERT
#undef QV_ITEM_INSERT
inline constexpr const char* kItems =
    "SELECT list, pos, body, digest FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = $2 "
    "AND pos < $3 ORDER BY pos";
inline constexpr const char* kAllItems =
    "SELECT list, pos, body, digest FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list > 0 "
    "ORDER BY list, pos";
inline constexpr const char* kMaxList =
    "SELECT COALESCE(MAX(list), 0) FROM quorvane_checkpoint_entries WHERE thread_id = $1";
inline constexpr const char* kLists =
    "SELECT DISTINCT list FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list > 0";
inline constexpr const char* kRemoveList =
    "DELETE FROM quorvane_checkpoint_entries WHERE thread_id = $1 AND list = $2";
inline constexpr const char* kVersion = "SELECT COALESCE(MAX(version), 0) FROM quorvane_checkpoint_schema";

#undef QV_CHECKPOINT_LATEST
#undef QV_CHECKPOINT_VALUES
#undef QV_CHECKPOINT_COLUMNS
#undef QV_CHECKPOINT_ROW

}  // namespace qv::graph::checkpoint_sql
