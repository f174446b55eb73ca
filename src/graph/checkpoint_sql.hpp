// The statements both checkpoint databases run, in the one syntax both
// read: parameters are $1, $2, ... numbered in the order they first appear.
#pragma once

namespace qv::graph::checkpoint_sql {

// 1: each row a whole state or a change from the row before. 2: rows may
// also hold an outline whose values are in quorvane_checkpoint_items; a
// file of version 1 is brought to 2 by adding that table.
inline constexpr int kSchemaVersion = 2;

#define QV_CHECKPOINT_ROW "seq, step, ts_ms, depth, chain_bytes, base, meta, state, digest"
#define QV_CHECKPOINT_INSERT "INSERT INTO quorvane_checkpoints (thread_id, " QV_CHECKPOINT_ROW ") "
#define QV_CHECKPOINT_VALUES "$1, $2, $3, $4, $5, $6, $7, $8, $9, $10"

inline constexpr const char* kHead =
    "SELECT seq, depth, chain_bytes, base, digest FROM quorvane_checkpoints WHERE thread_id = $1 "
    "ORDER BY seq DESC LIMIT 1";
// The rows from the last whole state on: the latest row names where its run of changes starts.
inline constexpr const char* kChain =
    "SELECT " QV_CHECKPOINT_ROW " FROM quorvane_checkpoints WHERE thread_id = $1 AND seq >= "
    "COALESCE((SELECT base FROM quorvane_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1), 0) "
    "ORDER BY seq";
inline constexpr const char* kRows =
    "SELECT " QV_CHECKPOINT_ROW " FROM quorvane_checkpoints WHERE thread_id = $1 ORDER BY seq";
inline constexpr const char* kCount = "SELECT COUNT(*) FROM quorvane_checkpoints WHERE thread_id = $1";
// One row for certain: SQLite keeps no statement journal for it, as it
// would for an INSERT ... SELECT that might stop part way.
inline constexpr const char* kInsert = QV_CHECKPOINT_INSERT "VALUES (" QV_CHECKPOINT_VALUES ")";
// The conditional inserts, for a database where each statement is a round trip.
inline constexpr const char* kInsertAfter =
    QV_CHECKPOINT_INSERT "SELECT " QV_CHECKPOINT_VALUES
    " WHERE (SELECT digest FROM quorvane_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1) = $11";
inline constexpr const char* kInsertFirst =
    QV_CHECKPOINT_INSERT "SELECT " QV_CHECKPOINT_VALUES
    " WHERE NOT EXISTS (SELECT 1 FROM quorvane_checkpoints WHERE thread_id = $1)";
inline constexpr const char* kRewrite =
    "UPDATE quorvane_checkpoints SET depth = $1, chain_bytes = $2, base = $3, state = $4, digest = $5 "
    "WHERE thread_id = $6 AND seq = $7";
inline constexpr const char* kRemoveThread = "DELETE FROM quorvane_checkpoints WHERE thread_id = $1";
inline constexpr const char* kRemoveBefore = "DELETE FROM quorvane_checkpoints WHERE thread_id = $1 AND seq < $2";
#define QV_ITEM_UPSERT " ON CONFLICT (thread_id, list, pos) DO UPDATE SET item = excluded.item, digest = excluded.digest"
inline constexpr const char* kInsertItem =
    "INSERT INTO quorvane_checkpoint_items (thread_id, list, pos, item, digest) VALUES ($1, $2, $3, $4, $5)"
    QV_ITEM_UPSERT;
// The conditional forms, beside kInsertAfter and kInsertFirst in one round trip.
inline constexpr const char* kInsertItemAfter =
    "INSERT INTO quorvane_checkpoint_items (thread_id, list, pos, item, digest) SELECT $1, $2, $3, $4, $5"
    " WHERE (SELECT digest FROM quorvane_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1) = $6"
    QV_ITEM_UPSERT;
inline constexpr const char* kInsertItemFirst =
    "INSERT INTO quorvane_checkpoint_items (thread_id, list, pos, item, digest) SELECT $1, $2, $3, $4, $5"
    " WHERE NOT EXISTS (SELECT 1 FROM quorvane_checkpoints WHERE thread_id = $1)" QV_ITEM_UPSERT;
#undef QV_ITEM_UPSERT
inline constexpr const char* kItems =
    "SELECT list, pos, item, digest FROM quorvane_checkpoint_items WHERE thread_id = $1 AND list = $2 AND pos < $3 "
    "ORDER BY pos";
inline constexpr const char* kAllItems =
    "SELECT list, pos, item, digest FROM quorvane_checkpoint_items WHERE thread_id = $1 ORDER BY list, pos";
inline constexpr const char* kMaxList =
    "SELECT COALESCE(MAX(list), 0) FROM quorvane_checkpoint_items WHERE thread_id = $1";
inline constexpr const char* kLists = "SELECT DISTINCT list FROM quorvane_checkpoint_items WHERE thread_id = $1";
inline constexpr const char* kRemoveList = "DELETE FROM quorvane_checkpoint_items WHERE thread_id = $1 AND list = $2";
inline constexpr const char* kRemoveItems = "DELETE FROM quorvane_checkpoint_items WHERE thread_id = $1";
inline constexpr const char* kVersion = "SELECT COALESCE(MAX(version), 0) FROM quorvane_checkpoint_schema";

#undef QV_CHECKPOINT_VALUES
#undef QV_CHECKPOINT_INSERT
#undef QV_CHECKPOINT_ROW

}  // namespace qv::graph::checkpoint_sql
