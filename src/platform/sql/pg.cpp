#include "sql/pg.hpp"

#include <poll.h>

#include <charconv>
#include <cstring>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace qv::sql {

namespace {

std::string trimmed(const char* raw) {
  std::string s = raw ? raw : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

constexpr Oid kText = 25;
constexpr Oid kInt8 = 20;
constexpr Oid kBytea = 17;

struct ParamArrays {
  explicit ParamArrays(const std::vector<PgParam>& params) {
    for (const auto& p : params) {
      values.push_back(p.is_null ? nullptr : p.text.c_str());
      lengths.push_back(static_cast<int>(p.text.size()));
      formats.push_back(p.is_bytes ? 1 : 0);
      // A NULL's type is left to the server, which reads it from the statement.
      types.push_back(p.is_null ? 0 : p.is_bytes ? kBytea : p.is_int ? kInt8 : kText);
    }
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

PgError result_error(PGconn* conn, PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string msg = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
  if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
  return PgError(std::move(msg), state ? state : "");
}

std::size_t default_max() {
  static const std::size_t n = [] {
    const unsigned c = std::thread::hardware_concurrency();
    return static_cast<std::size_t>(c == 0 ? 1 : c) * 2;
  }();
  return n;
}

}  // namespace

std::string PgResult::text(int row, int col) const {
  if (row >= rows() || col >= PQnfields(r_) || is_null(row, col))
    throw PgError(fmt::format("column {} of row {} is NULL or missing", col, row));
  return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

std::int64_t PgResult::int64(int row, int col) const {
  if (PQfformat(r_, col) == 1) {
    const std::string_view b = bytes_view(row, col);
    if (b.size() != 8) throw PgError(fmt::format("column {} is not a 64-bit integer", col));
    std::uint64_t v = 0;
    for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
    return static_cast<std::int64_t>(v);
  }
  const std::string t = text(row, col);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || p != t.data() + t.size()) throw PgError(fmt::format("column {} is not a 64-bit integer", col));
  return v;
}

std::string PgResult::bytes(int row, int col) const {
  if (row >= rows() || col >= PQnfields(r_) || is_null(row, col))
    throw PgError(fmt::format("column {} of row {} is NULL or missing", col, row));
  const char* value = PQgetvalue(r_, row, col);
  if (PQfformat(r_, col) == 1) return std::string(value, static_cast<std::size_t>(PQgetlength(r_, row, col)));
  std::size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &n);
  if (!raw) throw PgError("out of memory");
  std::string out(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return out;
}

PgTarget pg_target(const std::string& conninfo) {
  PgTarget t;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return t;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view key = o->keyword;
    if (key == "dbname") t.dbname = o->val;
    if (key == "host") t.host = o->val;
    if (key == "hostaddr") t.hostaddr = o->val;
    if (key == "port") t.port = o->val;
  }
  PQconninfoFree(opts);
  return t;
}

std::string_view PgResult::bytes_view(int row, int col) const {
  if (row >= rows() || col >= PQnfields(r_) || is_null(row, col) || PQfformat(r_, col) != 1)
    throw PgError(fmt::format("column {} of row {} is NULL, missing or not binary", col, row));
  return std::string_view(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

std::uint64_t PgResult::affected() const {
  const char* n = PQcmdTuples(r_);
  std::uint64_t v = 0;
  if (n) std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::shared_ptr<PgPool> PgPool::create(const std::string& conninfo, PgPoolOptions options) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    // libpq's parse messages quote pieces of the string, which may hold a
    // password: say only what kind of fault it is.
    if (err) PQfreemem(err);
    throw PgError("Config: url: invalid connection string");
  }
  std::vector<std::string> keys, values;
  bool has_db = false, has_user = false, has_host = false, has_service = false, has_timeout = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string key = o->keyword;
    if (key == "dbname" && *o->val) has_db = true;
    if (key == "user" && *o->val) has_user = true;
    if ((key == "host" || key == "hostaddr") && *o->val) has_host = true;
    if (key == "service" && *o->val) has_service = true;
    if (key == "connect_timeout" && *o->val) has_timeout = true;
    keys.push_back(key);
    values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  const auto env_set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  // A service file may name the database, the user and the host; libpq
  // reads it at connect time, and a key given here would override it.
  const bool service = has_service || env_set("PGSERVICE");
  if (!has_db && !service && !env_set("PGDATABASE")) throw PgError("Config: dbname: no database named");
  const char* env_user = std::getenv("PGUSER");
  const char* user = std::getenv("USER");
  if (!has_user && !service && !(env_user && *env_user) && user && *user) {
    keys.emplace_back("user");
    values.emplace_back(user);
  }
  if (!has_host && !service && !options.default_host.empty() && !env_set("PGHOST") && !env_set("PGHOSTADDR")) {
    keys.emplace_back("host");
    values.push_back(std::move(options.default_host));
  }
  if (options.connect_timeout_s && !has_timeout && !env_set("PGCONNECT_TIMEOUT")) {
    keys.emplace_back("connect_timeout");
    values.push_back(std::to_string(options.connect_timeout_s));
  }
  const std::size_t max = options.max_size ? options.max_size : default_max();
  return std::shared_ptr<PgPool>(new PgPool(std::move(keys), std::move(values), max));
}

PgPool::PgPool(std::vector<std::string> keys, std::vector<std::string> values, std::size_t max_size)
    : keys_(std::move(keys)), values_(std::move(values)), max_(max_size), generation_(sync::fork_generation()) {}

PgPool::~PgPool() {
  // Finishing an inherited connection would end the parent's session.
  if (generation_ != sync::fork_generation()) return;
  for (PGconn* c : idle_) PQfinish(c);
}

void PgPool::forget_inherited() {
  idle_.clear();
  prepared_.clear();
  open_ = 0;
  serving_ = next_ticket_;
  // A waiter that vanished in the fork may still count in the old one.
  new (&cv_) std::condition_variable_any();
  generation_ = sync::fork_generation();
}

PGconn* PgPool::connect() {
  std::vector<const char*> k, v;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    k.push_back(keys_[i].c_str());
    v.push_back(values_[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  PGconn* c = PQconnectdbParams(k.data(), v.data(), 0);
  if (!c) throw PgError("Error occurred while creating a new object: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(c));
    PQfinish(c);
    throw PgError("Error occurred while creating a new object: " + msg);
  }
  return c;
}

PgPool::Lease PgPool::acquire() {
  std::unique_lock lock(mu_);
  if (generation_ != sync::fork_generation()) [[unlikely]] forget_inherited();
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == serving_ && (!idle_.empty() || open_ < max_); });
  ++serving_;
  while (!idle_.empty()) {
    PGconn* c = idle_.front();
    idle_.pop_front();
    if (still_open(c)) {
      cv_.notify_all();
      return Lease(shared_from_this(), c);
    }
    prepared_.erase(c);
    PQfinish(c);  // closed by the server meanwhile
    --open_;
  }
  ++open_;
  cv_.notify_all();
  lock.unlock();
  try {
    return Lease(shared_from_this(), connect());
  } catch (...) {
    lock.lock();
    --open_;
    cv_.notify_all();
    throw;
  }
}

bool PgPool::still_open(PGconn* conn) {
  // libpq notices a close only when it next reads. An idle connection has
  // nothing to read unless the server sent a notice, a parameter change or
  // its goodbye (an error, then end of stream): read what is there, so a
  // restarted server or an idle kill shows before a statement is sent.
  for (int round = 0; round < 8 && PQstatus(conn) == CONNECTION_OK; ++round) {
    pollfd p{PQsocket(conn), POLLIN, 0};
    if (p.fd < 0) return false;
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    if (PQconsumeInput(conn) != 1) return false;
    while (PGnotify* note = PQnotifies(conn)) PQfreemem(note);
  }
  return PQstatus(conn) == CONNECTION_OK;
}

void PgPool::release(PGconn* conn) {
  // A connection left inside a transaction (a failed statement, an early
  // exit) is rolled back so the next holder starts clean.
  if (PQstatus(conn) == CONNECTION_OK && PQpipelineStatus(conn) == PQ_PIPELINE_OFF &&
      PQtransactionStatus(conn) != PQTRANS_IDLE) {
    PGresult* r = PQexec(conn, "ROLLBACK");
    if (r) PQclear(r);
  }
  const bool usable = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE &&
                      PQpipelineStatus(conn) == PQ_PIPELINE_OFF;
  {
    std::lock_guard lock(mu_);
    if (usable) {
      idle_.push_back(conn);
    } else {
      prepared_.erase(conn);
      --open_;
    }
  }
  if (!usable) PQfinish(conn);
  cv_.notify_all();
}

PgPool::Lease::~Lease() {
  if (conn_) pool_->release(conn_);
}

namespace {

// The result of one statement, or its failure thrown.
PgResult checked(PGconn* conn, PGresult* r) {
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    PgError e = result_error(conn, r);
    if (r) PQclear(r);
    throw e;
  }
  return PgResult(r);
}

PgResult run_params(PGconn* conn, const char* sql, const std::vector<PgParam>& params, int result_format) {
  ParamArrays a(params);
  return checked(conn, PQexecParams(conn, sql, static_cast<int>(params.size()), a.types.data(), a.values.data(),
                                    a.lengths.data(), a.formats.data(), result_format));
}

// Syncs a pipeline of `sent` statements, reads their results (each one's
// count of rows changed into `affected`, when given) and throws the first
// failure.
void finish_pipeline(PGconn* conn, std::size_t sent, std::vector<std::int64_t>* affected = nullptr) {
  if (affected) affected->assign(sent, 0);
  if (PQpipelineSync(conn) != 1) throw PgError(trimmed(PQerrorMessage(conn)));
  std::optional<PgError> first;
  for (std::size_t i = 0; i < sent; ++i) {
    PGresult* r = PQgetResult(conn);
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (!first && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_ABORTED)
      first = result_error(conn, r);
    if (affected && r && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
      const char* n = PQcmdTuples(r);
      (*affected)[i] = n && *n ? std::atoll(n) : 0;
    }
    if (r) PQclear(r);
    if (!r) break;  // the connection failed
    while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
  }
  // The sync marker.
  if (PGresult* r = PQgetResult(conn)) PQclear(r);
  if (first) throw *first;
  if (PQstatus(conn) != CONNECTION_OK) throw PgError(trimmed(PQerrorMessage(conn)));
}

}  // namespace

PgResult PgPool::Lease::exec(const char* sql, const std::vector<PgParam>& params) const {
  return run_params(conn_, sql, params, 0);
}

PgResult PgPool::Lease::exec_cached(const char* sql, const std::vector<PgParam>& params, bool binary_result) const {
  const std::string name = prepared(sql);
  ParamArrays a(params);
  return checked(conn_, PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), a.values.data(),
                                       a.lengths.data(), a.formats.data(), binary_result ? 1 : 0));
}

PgResult PgPool::Lease::exec_binary(const char* sql, const std::vector<PgParam>& params) const {
  return run_params(conn_, sql, params, 1);
}

void PgPool::Lease::pipeline(const std::vector<std::pair<const char*, std::vector<PgParam>>>& statements,
                             std::vector<std::int64_t>* affected, bool prepare) const {
  // Prepared first: preparing is a round trip of its own, outside the pipeline.
  std::vector<std::string> names;
  if (prepare) {
    names.reserve(statements.size());
    for (const auto& st : statements) names.push_back(prepared(st.first));
  }
  if (PQenterPipelineMode(conn_) != 1) throw PgError(trimmed(PQerrorMessage(conn_)));
  struct Exit {
    PGconn* c;
    // Fails while results are pending; release() then drops the connection.
    ~Exit() { PQexitPipelineMode(c); }
  } exit{conn_};
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& [sql, params] = statements[i];
    ParamArrays a(params);
    const int n = static_cast<int>(params.size());
    const int sent = prepare ? PQsendQueryPrepared(conn_, names[i].c_str(), n, a.values.data(), a.lengths.data(),
                                                   a.formats.data(), 0)
                             : PQsendQueryParams(conn_, sql, n, a.types.data(), a.values.data(), a.lengths.data(),
                                                 a.formats.data(), 0);
    if (sent != 1) throw PgError(trimmed(PQerrorMessage(conn_)));
  }
  finish_pipeline(conn_, statements.size(), affected);
}

std::string PgPool::Lease::prepared(const std::string& sql) const {
  {
    std::lock_guard lock(pool_->mu_);
    auto& cache = pool_->prepared_[conn_];
    if (auto it = cache.find(sql); it != cache.end()) return it->second;
  }
  std::string name;
  {
    std::lock_guard lock(pool_->mu_);
    name = "qv_stmt_" + std::to_string(pool_->prepared_[conn_].size());
  }
  PGresult* r = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK) {
    PgError e = result_error(conn_, r);
    if (r) PQclear(r);
    throw e;
  }
  PQclear(r);
  std::lock_guard lock(pool_->mu_);
  pool_->prepared_[conn_].emplace(sql, name);
  return name;
}

void PgPool::Lease::pipeline_prepared(const char* before, const std::string& name,
                                      const std::vector<std::vector<PgParam>>& rows, const char* after) const {
  if (PQenterPipelineMode(conn_) != 1) throw PgError(trimmed(PQerrorMessage(conn_)));
  struct Exit {
    PGconn* c;
    ~Exit() { PQexitPipelineMode(c); }
  } exit{conn_};
  std::size_t sent = 0;
  auto send_plain = [&](const char* sql) {
    if (PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
      throw PgError(trimmed(PQerrorMessage(conn_)));
    ++sent;
  };
  if (before) send_plain(before);
  for (const auto& params : rows) {
    ParamArrays a(params);
    if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), a.values.data(), a.lengths.data(),
                            a.formats.data(), 0) != 1)
      throw PgError(trimmed(PQerrorMessage(conn_)));
    ++sent;
  }
  if (after) send_plain(after);
  finish_pipeline(conn_, sent);
}

void PgPool::Lease::exec_simple(const char* sql) const {
  PGresult* r = PQexec(conn_, sql);
  // PQexec returns only the last result of a batch; an earlier failure
  // stops the batch and is what comes back.
  const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    PgError e = result_error(conn_, r);
    if (r) PQclear(r);
    throw e;
  }
  PQclear(r);
}

}  // namespace qv::sql
