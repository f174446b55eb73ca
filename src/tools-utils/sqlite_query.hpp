// The working half of the sqlite_query tool: one statement against a SQLite
// file, parameters bound by position, rows as JSON under a row limit and a
// byte cap. The statement gate is the caller's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sql/sqlite.hpp"

namespace qv::tools {

namespace asio = boost::asio;
using Json = nlohmann::json;

inline constexpr std::string_view kSqliteQueryTarget = "quorvane_tools_utils::sqlite_query";

struct SqliteQuery {
  std::string db_path;
  bool read_only = true;
  std::string sql;  // only its first statement runs
  std::vector<Json> params;
  std::size_t max_rows = 1000;
  std::size_t max_output_bytes = 262144;
};

// Blocking. Returns {"columns", "rows", "row_count", "truncated"}; throws
// qv::Error ("sqlite open: ", "sqlite prepare: ", "sqlite query: ",
// "sqlite row: "). With `interrupt`, the statement stops once it is raised.
Json run_sqlite_query(const SqliteQuery& query, const sql::InterruptFlag& interrupt = nullptr);

// run_sqlite_query on the blocking pool; a call that is dropped or cancelled
// interrupts its statement.
asio::awaitable<Json> sqlite_query_task(SqliteQuery query);

}  // namespace qv::tools
