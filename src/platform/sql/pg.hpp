// A small pool of libpq connections shared by every holder of one handle.
// Waiters are served in arrival order; a connection is checked for being
// closed (its socket is read, no test query is sent) and rolled back, if
// left inside a transaction, before it is handed out again. All calls block: run them on the blocking
// pool. Error texts never carry the connection string.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/fork_lock.hpp"

namespace qv::sql {

class PgError : public std::exception {
 public:
  PgError(std::string message, std::string sqlstate = {})
      : message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  // The server's SQLSTATE ("23505" for a unique violation), or empty.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string message_;
  std::string sqlstate_;
};

// One result, cleared on destruction.
class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  PgResult& operator=(PgResult&&) = delete;
  ~PgResult() {
    if (r_) PQclear(r_);
  }
  int rows() const { return PQntuples(r_); }
  bool is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  // Throws PgError when the value is NULL.
  std::string text(int row, int col) const;
  // Throws PgError when the value is NULL or no 64-bit integer (text, or
  // eight bytes in a binary result).
  std::int64_t int64(int row, int col) const;
  // A bytea value's bytes, from a text or a binary result; throws PgError
  // when it is NULL.
  std::string bytes(int row, int col) const;
  // The same bytes in place, for a binary result: valid while the result
  // lives; throws PgError when NULL or in a text result.
  std::string_view bytes_view(int row, int col) const;
  // Rows a command touched (INSERT, UPDATE, DELETE).
  std::uint64_t affected() const;

 private:
  PGresult* r_;
};

// A bound parameter: text, a signed 64-bit integer, bytes (bytea, sent in
// binary so any byte passes) or NULL (of the type the statement gives it).
struct PgParam {
  PgParam(std::string_view t) : text(t) {}  // NOLINT: implicit by design
  PgParam(const std::string& t) : text(t) {}  // NOLINT
  PgParam(std::int64_t v) : text(std::to_string(v)), is_int(true) {}  // NOLINT
  static PgParam bytes(std::string_view b) {
    PgParam p(b);
    p.is_bytes = true;
    return p;
  }
  static PgParam null() {
    PgParam p(std::string_view{});
    p.is_null = true;
    return p;
  }
  std::string text;
  bool is_int = false;
  bool is_bytes = false;
  bool is_null = false;
};

struct PgPoolOptions {
  std::size_t max_size = 0;  // 0: twice the processor count
  // Used when neither the string nor PGHOST/PGHOSTADDR names a host;
  // empty leaves libpq's own default (the Unix socket).
  std::string default_host;
  // Seconds a new connection may take when the string sets no
  // connect_timeout; 0 leaves libpq's default (no limit).
  unsigned connect_timeout_s = 0;
};

// What a connection string names, for display: never its password.
struct PgTarget {
  std::string dbname, host, hostaddr, port;
};
PgTarget pg_target(const std::string& conninfo);

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // Parses and checks `conninfo` (key=value or URI) without connecting.
  // Throws PgError "Config: ..." naming the faulty property. With no user
  // named anywhere libpq looks, $USER is used.
  static std::shared_ptr<PgPool> create(const std::string& conninfo, PgPoolOptions options = {});
  ~PgPool();

  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    PGconn* get() const noexcept { return conn_; }

    // Runs one statement with bound parameters; throws PgError.
    PgResult exec(const char* sql, const std::vector<PgParam>& params = {}) const;
    // As exec, with every column of the result in binary form.
    PgResult exec_binary(const char* sql, const std::vector<PgParam>& params) const;
    // Runs a multi-statement text in the simple protocol; throws PgError.
    void exec_simple(const char* sql) const;
    // Sends the statements in one round trip (libpq's pipeline mode) and
    // throws the first failure; those after it are skipped by the server.
    // `affected`, when given, gets each statement's count of rows changed.
    // With `prepare`, each statement runs prepared on this connection (see
    // prepared()), so the server plans it once, not on every call.
    void pipeline(const std::vector<std::pair<const char*, std::vector<PgParam>>>& statements,
                  std::vector<std::int64_t>* affected = nullptr, bool prepare = false) const;

    // The name under which `sql` (all parameters text) is prepared on this
    // connection, preparing it on first use: statements are cached per
    // connection. Throws PgError.
    std::string prepared(const std::string& sql) const;
    // As exec() for statements run often: prepared on this connection on
    // first use (its parameter types read from the statement), so the server
    // parses and plans it once.
    PgResult exec_cached(const char* sql, const std::vector<PgParam>& params, bool binary_result = false) const;
    // As pipeline(), running the statement prepared under `name` once per
    // parameter row, between the optional plain `before` and `after` texts.
    void pipeline_prepared(const char* before, const std::string& name,
                           const std::vector<std::vector<PgParam>>& rows, const char* after) const;

   private:
    friend class PgPool;
    Lease(std::shared_ptr<PgPool> pool, PGconn* conn) : pool_(std::move(pool)), conn_(conn) {}
    std::shared_ptr<PgPool> pool_;
    PGconn* conn_;
  };

  // Waits (without a limit) for a free connection, opening one when fewer
  // than the maximum are open. Throws PgError "Error occurred while
  // creating a new object: ..." when a new connection fails.
  Lease acquire();

  std::size_t max_size() const noexcept { return max_; }

 private:
  PgPool(std::vector<std::string> keys, std::vector<std::string> values, std::size_t max_size);
  void release(PGconn* conn);
  PGconn* connect();
  // False for an idle connection the server has closed or is closing.
  static bool still_open(PGconn* conn);

  // In a fork() child: the parent's connections share their sockets with the
  // parent, so the child forgets them (never closing or using them) and
  // the waiters that did not come along.
  void forget_inherited();

  std::vector<std::string> keys_, values_;
  std::size_t max_;
  std::uint64_t generation_;
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PGconn*> idle_;
  // Statement text -> prepared name, per open connection.
  std::unordered_map<PGconn*, std::unordered_map<std::string, std::string>> prepared_;
  std::size_t open_ = 0;  // idle, handed out and being opened
  std::uint64_t next_ticket_ = 0, serving_ = 0;
};

}  // namespace qv::sql
