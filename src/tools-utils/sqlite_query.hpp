// The working half of the sqlite_query tool: one statement against a SQLite
// file, parameters bound by position, rows as JSON under a row limit and a
// byte cap. The statement gate is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/tool.hpp"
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
  // Enforced while the statement compiles; a refused table reads as the
  // guard's allowlist message.
  std::optional<sql::AccessPolicy> policy;
  // Listed in that message as the application wrote them, folded.
  std::string allowed_list;
};

// Blocking. Returns {"columns", "rows", "row_count", "truncated"}; throws
// qv::Error ("sqlite open: ", "sqlite prepare: ", "sqlite query: ",
// "sqlite row: "). With `interrupt`, the statement stops once it is raised.
Json run_sqlite_query(const SqliteQuery& query, const sql::InterruptFlag& interrupt = nullptr);

// run_sqlite_query on the blocking pool; a call that is dropped or cancelled
// interrupts its statement.
asio::awaitable<Json> sqlite_query_task(SqliteQuery query);

// The text gate in front of every statement: plain queries only (PRAGMA when
// allowed, WITH without write words) and every table after FROM or JOIN in
// the allowlist. Throws Error::invalid_input("sql: ...").
void check_sql_statement(std::string_view sql, const std::set<std::string>& allowed_tables, bool allow_pragma);

class SqliteQueryTool final : public core::Tool {
 public:
  SqliteQueryTool(std::string db_path, std::set<std::string> allowed_tables, std::size_t max_rows,
                  std::size_t max_output_bytes, bool read_only, bool allow_pragma)
      : db_path_(std::move(db_path)), allowed_(std::move(allowed_tables)), max_rows_(max_rows),
        max_output_bytes_(max_output_bytes), read_only_(read_only), allow_pragma_(allow_pragma) {}

  core::ToolSchema schema() const override;
  asio::awaitable<Json> call(Json arguments) const override;

  const std::set<std::string>& allowed_tables() const noexcept { return allowed_; }
  bool read_only() const noexcept { return read_only_; }

 private:
  std::string db_path_;
  std::set<std::string> allowed_;
  std::size_t max_rows_;
  std::size_t max_output_bytes_;
  bool read_only_;
  bool allow_pragma_;
};

}  // namespace qv::tools
