#include "tools-utils/sqlite_query.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/error.hpp"
#include "crypto/encoding.hpp"
#include "json/writer.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "trace/trace.hpp"

namespace qv::tools {

namespace {

// SQLite's text for an over-long statement or value.
std::string too_big_text() { return sqlite3_errstr(SQLITE_TOOBIG); }

void check_path(const std::string& path) {
  if (!text::is_valid_utf8(path))
    throw qv::Error::other(fmt::format("sqlite open: Invalid path: {}", text::to_utf8_lossy(path)));
  if (auto nul = path.find('\0'); nul != std::string::npos)
    throw qv::Error::other(fmt::format("sqlite open: nul byte found in provided data at position: {}", nul));
}

void bind_param(const sql::Database& db, sqlite3_stmt* stmt, int index, const Json& v) {
  int rc = SQLITE_OK;
  auto bind_text = [&](const std::string& s) {
    return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  switch (v.type()) {
    case Json::value_t::null: rc = sqlite3_bind_null(stmt, index); break;
    case Json::value_t::boolean: rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0); break;
    case Json::value_t::number_integer: rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      rc = u <= static_cast<std::uint64_t>(INT64_MAX) ? sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u))
                                                       : sqlite3_bind_double(stmt, index, static_cast<double>(u));
      break;
    }
    case Json::value_t::number_float: rc = sqlite3_bind_double(stmt, index, v.get<double>()); break;
    case Json::value_t::string: rc = bind_text(v.get_ref<const std::string&>()); break;
    default: rc = bind_text(json::dump_compact(v)); break;
  }
  if (rc != SQLITE_OK) {
    const std::string msg = rc == SQLITE_TOOBIG ? too_big_text() : db.error(rc).message();
    throw qv::Error::invalid_input(fmt::format("sqlite query: {}", msg));
  }
}

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, i);
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      if (!p) return nullptr;
      std::string_view bytes(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      // One bad cell must not cost the whole answer.
      return text::is_valid_utf8(bytes) ? Json(std::string(bytes)) : Json(text::to_utf8_lossy(bytes));
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, i);
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      if (!p || n == 0) return "";
      return crypto::base64_encode(std::string_view(static_cast<const char*>(p), n));
    }
    default: return nullptr;
  }
}

std::set<std::string> folded_set(const std::set<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) out.insert(text::ascii_lower(n));
  return out;
}

std::string join_names(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

[[noreturn]] void not_allowed(std::string_view table, const std::string& allowed) {
  throw qv::Error::invalid_input(fmt::format("sql: table `{}` is not in the allowlist (allowed: {})", table, allowed));
}

const text::Regex& leading_keyword_re() {
  static const text::Regex re(R"(^\s*((?:--[^\n]*\n|/\*[\s\S]*?\*/|\s)*)\s*([A-Za-z]+))");
  return re;
}
const text::Regex& cte_write_re() {
  static const text::Regex re(R"((?i)\b(INSERT|UPDATE|DELETE|REPLACE)\b)");
  return re;
}
const text::Regex& table_ref_re() {
  static const text::Regex re(R"((?i)\b(?:FROM|JOIN)\s+(?:[\w]+\.)?([A-Za-z_][\w]*))");
  return re;
}

}  // namespace

void check_sql_statement(std::string_view sql, const std::set<std::string>& allowed_tables, bool allow_pragma) {
  auto lead = leading_keyword_re().find(sql);
  if (!lead) throw qv::Error::invalid_input("sql: empty / unparseable");
  const std::string keyword = text::ascii_upper(lead->str(sql, 2));
  if (keyword == "WITH") {
    if (cte_write_re().is_match(sql))
      throw qv::Error::invalid_input(
          "sql: write statement detected inside CTE (INSERT/UPDATE/DELETE/REPLACE not allowed)");
  } else if (keyword != "SELECT" && !(keyword == "PRAGMA" && allow_pragma)) {
    throw qv::Error::invalid_input(
        fmt::format("sql: only SELECT (and WITH) statements are allowed; got `{}`", keyword));
  }
  std::set<std::string> referenced;
  for (const auto& m : table_ref_re().find_all(sql)) {
    std::string name = text::ascii_lower(m.str(sql, 1));
    if (!name.starts_with("sqlite_")) referenced.insert(std::move(name));
  }
  if (referenced.empty()) return;
  const std::set<std::string> allowed = folded_set(allowed_tables);
  for (const auto& name : referenced)
    if (!allowed.contains(name)) not_allowed(name, join_names(allowed));
}

Json run_sqlite_query(const SqliteQuery& q, const sql::InterruptFlag& interrupt) {
  check_path(q.db_path);
  std::optional<sql::Database> opened;
  try {
    opened.emplace(sql::Database::open(
        q.db_path, {.mode = q.read_only ? sql::OpenMode::ReadOnly : sql::OpenMode::ReadWrite,
                    .busy_timeout = std::chrono::milliseconds(5000)}));
  } catch (const sql::SqliteError& e) {
    throw qv::Error::other(fmt::format("sqlite open: {}", e.message()));
  }
  sql::Database& db = *opened;
  if (interrupt) db.interrupt_on(interrupt);
  std::optional<sql::AccessPolicy> policy = q.policy;
  if (policy) db.restrict_to(&*policy);

  if (q.sql.size() >= static_cast<std::size_t>(INT_MAX))
    throw qv::Error::invalid_input(fmt::format("sqlite prepare: {}", too_big_text()));
  sqlite3_stmt* raw = nullptr;
  const int prc = sqlite3_prepare_v3(db.handle(), q.sql.data(), static_cast<int>(q.sql.size()), 0, &raw, nullptr);
  sql::Statement stmt(raw);
  if (prc != SQLITE_OK) {
    if (policy && !policy->denied_table.empty()) not_allowed(policy->denied_table, q.allowed_list);
    const auto e = db.error(prc);
    const int offset = sqlite3_error_offset(db.handle());
    if ((prc & 0xff) == SQLITE_ERROR && offset >= 0)
      throw qv::Error::invalid_input(
          fmt::format("sqlite prepare: {} in {} at offset {}", e.message(), text::to_utf8_lossy(q.sql), offset));
    throw qv::Error::invalid_input(fmt::format("sqlite prepare: {}", e.message()));
  }

  // The read-only open already stops writes to the file; this also stops
  // those that would touch only temporary state.
  if (q.read_only && stmt.get() && !sqlite3_stmt_readonly(stmt.get()))
    throw qv::Error::other(fmt::format("sqlite row: {}", sqlite3_errstr(SQLITE_READONLY)));

  std::vector<std::string> columns;
  const int ncols = stmt.get() ? sqlite3_column_count(stmt.get()) : 0;
  columns.reserve(static_cast<std::size_t>(ncols));
  for (int i = 0; i < ncols; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    if (!name) throw qv::Error::other("sqlite query: out of memory");
    columns.push_back(sql::message_text(name));
  }

  const int nparams = stmt.get() ? sqlite3_bind_parameter_count(stmt.get()) : 0;
  if (q.params.size() != static_cast<std::size_t>(nparams))
    throw qv::Error::invalid_input(fmt::format(
        "sqlite query: Wrong number of parameters passed to query. Got {}, needed {}", q.params.size(), nparams));
  for (int i = 0; i < nparams; ++i) bind_param(db, stmt.get(), i + 1, q.params[static_cast<std::size_t>(i)]);

  // Columns in key order, the last of equal names only, so that each row
  // object is built by appending at its end.
  std::vector<int> key_order(static_cast<std::size_t>(ncols));
  for (int i = 0; i < ncols; ++i) key_order[static_cast<std::size_t>(i)] = i;
  std::stable_sort(key_order.begin(), key_order.end(),
                   [&](int a, int b) { return columns[static_cast<std::size_t>(a)] < columns[static_cast<std::size_t>(b)]; });
  {
    std::vector<int> kept;
    for (std::size_t i = 0; i < key_order.size(); ++i)
      if (i + 1 == key_order.size() ||
          columns[static_cast<std::size_t>(key_order[i])] != columns[static_cast<std::size_t>(key_order[i + 1])])
        kept.push_back(key_order[i]);
    key_order = std::move(kept);
  }

  Json rows = Json::array();
  // Growing a large array re-maps it each time; start at a likely size.
  rows.get_ref<Json::array_t&>().reserve(std::min<std::size_t>(q.max_rows, 4096));
  std::vector<std::size_t> row_bytes;
  row_bytes.reserve(std::min<std::size_t>(q.max_rows, 4096));
  std::string row_text;  // reused: only each row's length is kept
  bool row_limit_hit = false;
  while (stmt.get()) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw qv::Error::other(fmt::format("sqlite row: {}", db.error(rc).message()));
    if (rows.size() >= q.max_rows) {
      row_limit_hit = true;
      break;
    }
    Json row = Json::object();
    auto& members = row.get_ref<Json::object_t&>();
    for (int i : key_order) members.emplace_hint(members.end(), columns[static_cast<std::size_t>(i)], column_value(stmt.get(), i));
    row_text.clear();
    json::append_compact(row_text, row);
    row_bytes.push_back(row_text.size());
    rows.push_back(std::move(row));
  }

  // The rows array's compact text is "[" + rows joined by "," + "]".
  std::size_t text_bytes = 2;
  for (std::size_t i = 0; i < row_bytes.size(); ++i) text_bytes += row_bytes[i] + (i > 0 ? 1 : 0);
  bool byte_cap_hit = false;
  while (text_bytes > q.max_output_bytes && !rows.empty()) {
    const std::size_t n = rows.size();
    text_bytes -= row_bytes[n - 1] + (n > 1 ? 1 : 0);
    rows.erase(n - 1);
    byte_cap_hit = true;
  }

  if (trace::enabled(trace::Level::Debug, kSqliteQueryTarget))
    trace::event(trace::Level::Debug, kSqliteQueryTarget, "sqlite query done",
                 {{"rows", static_cast<std::uint64_t>(rows.size())},
                  {"truncated_rows", row_limit_hit},
                  {"truncated_bytes", byte_cap_hit}});

  Json out = Json::object();
  out["columns"] = json_string_array(columns);
  out["row_count"] = rows.size();
  out["rows"] = std::move(rows);
  out["truncated"] = row_limit_hit || byte_cap_hit;
  return out;
}

asio::awaitable<Json> sqlite_query_task(SqliteQuery query) {
  auto job = [query = std::move(query)](sql::InterruptFlag flag) { return run_sqlite_query(query, flag); };
  co_return co_await sql::blocking_interruptible(std::move(job));
}

core::ToolSchema SqliteQueryTool::schema() const {
  std::string description = "Run a parameterized SELECT against a SQLite database. Read-only";
  if (!read_only_) description += " (writes enabled)";
  description += ". Allowed tables: ";
  description += allowed_.empty() ? std::string("(none \u2014 all queries refused)") : join_names(allowed_);
  description += ". Use ? for parameters and pass values in the params array.";
  Json params = {
      {"type", "object"},
      {"properties",
       {{"sql", {{"type", "string"}, {"description", "SQL SELECT statement. Use `?` placeholders for any literal values."}}},
        {"params",
         {{"type", "array"},
          {"description", "Values bound to `?` placeholders. Each element may be a string, number, bool, or null."},
          {"items", Json::object()}}}}},
      {"required", {"sql"}}};
  return {"sqlite_query", std::move(description), std::move(params)};
}

asio::awaitable<Json> SqliteQueryTool::call(Json arguments) const {
  const std::string* sql_text = string_member(arguments, "sql");
  if (!sql_text) throw qv::Error::invalid_input("sqlite_query: missing `sql`");
  check_sql_statement(*sql_text, allowed_, allow_pragma_);
  SqliteQuery q;
  q.db_path = db_path_;
  q.read_only = read_only_;
  q.sql = *sql_text;
  if (auto it = arguments.find("params"); it != arguments.end() && it->is_array())
    q.params.assign(it->begin(), it->end());
  q.max_rows = max_rows_;
  q.max_output_bytes = max_output_bytes_;
  sql::AccessPolicy policy;
  policy.readable_tables = folded_set(allowed_);
  policy.allow_pragma = allow_pragma_;
  policy.allow_writes = !read_only_;
  q.allowed_list = join_names(policy.readable_tables);
  q.policy = std::move(policy);
  try {
    co_return co_await sqlite_query_task(std::move(q));
  } catch (const qv::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw qv::Error::other(fmt::format("join: {}", e.what()));
  }
}

}  // namespace qv::tools
