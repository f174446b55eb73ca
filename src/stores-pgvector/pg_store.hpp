// The pgvector store: documents in one PostgreSQL table, scored by the
// server's cosine distance. Every operation leases a pooled connection on
// the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "retrieval/store.hpp"

namespace qv::stores {

// A plain identifier ([A-Za-z_][A-Za-z0-9_]*), or two joined by one dot
// (schema.table). The name is spliced into statements, so nothing else goes.
bool is_valid_pg_table_name(std::string_view name) noexcept;

// Builds a pool from `dsn`, opens one connection and creates the table when
// missing. Errors: Other "pg pool: {}" (the DSN), Other "pgvector: {}" (the
// connection or the statement), InvalidInput for a table name outside the
// rule. Error texts never carry the DSN.
boost::asio::awaitable<retrieval::VectorStorePtr> connect_pg_store(std::string dsn, std::string table,
                                                                   std::uint64_t dim);

}  // namespace qv::stores
