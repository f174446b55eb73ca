#include "stores-pgvector/pg_store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "par/pool.hpp"

#include "error/error.hpp"
#include "crypto/uuid.hpp"
#include "json/writer.hpp"
#include "rt/blocking.hpp"
#include "sql/pg.hpp"
#include "trace/trace.hpp"

namespace qv::stores {
namespace asio = boost::asio;
namespace {

constexpr const char* kTarget = "quorvane_stores_pgvector";
// Upserts per pipeline round trip: small enough that neither side's socket
// buffer fills while the other is still writing.
constexpr std::size_t kPipelineChunk = 1024;

Error pg_error(const std::exception& e) {
  return Error::other(fmt::format("pgvector: {}", e.what()));
}

std::string compact_json(const core::Metadata& m) {
  return nlohmann::json(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A filter value as the text `->>` yields for it.
std::string filter_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text[] literal: every element quoted, quotes and backslashes escaped.
std::string text_array_literal(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

core::Metadata metadata_from_text(const std::string& text) {
  core::Metadata m;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return m;
  for (auto it = v.begin(); it != v.end(); ++it) m.emplace(it.key(), std::move(*it));
  return m;
}

float score_from_text(const std::string& t) {
  double d = 0.0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc{} || p != t.data() + t.size()) throw sql::PgError("column score is not a number");
  return static_cast<float>(d);
}

struct Shared {
  std::shared_ptr<sql::PgPool> pool;
  std::string table;
  std::uint64_t dim;
  std::string upsert_sql, count_sql, delete_sql;

  sql::PgPool::Lease lease() const {
    try {
      return pool->acquire();
    } catch (const sql::PgError& e) {
      throw pg_error(e);
    }
  }

  std::vector<std::string> add(std::vector<core::Document>& docs, const std::vector<std::vector<float>>& rows) const {
    // The vector texts are the bulk of the client's work: written in
    // parallel before a connection is held.
    std::vector<std::string> literals(rows.size());
    par::for_each_index(rows.size(), 64, [&](std::size_t i) { literals[i] = json::f32_vector_text(rows[i]); });
    auto conn = lease();
    std::vector<std::string> ids;
    ids.reserve(docs.size());
    try {
      // Prepared once per connection; also for an empty batch, as a probe.
      const std::string upsert = conn.prepared(upsert_sql);
      std::vector<std::vector<sql::PgParam>> chunk;
      chunk.reserve(kPipelineChunk);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        core::Document& d = docs[i];
        std::string id = d.id ? *d.id : crypto::uuid_v4().to_string();
        chunk.push_back({sql::PgParam(id), sql::PgParam(d.content), sql::PgParam(compact_json(d.metadata)),
                         sql::PgParam(std::move(literals[i]))});
        ids.push_back(std::move(id));
        const bool last = i + 1 == docs.size();
        if (chunk.size() == kPipelineChunk || last) {
          // One transaction around all chunks: a failure anywhere stores nothing.
          conn.pipeline_prepared(i + 1 == chunk.size() ? "BEGIN" : nullptr, upsert, chunk, last ? "COMMIT" : nullptr);
          chunk.clear();
        }
      }
    } catch (const sql::PgError& e) {
      // The lease rolls the open transaction back.
      throw pg_error(e);
    }
    return ids;
  }

  std::vector<core::Document> search(const std::vector<float>& query, std::uint64_t k,
                                     const std::optional<retrieval::MetadataFilter>& filter) const {
    auto conn = lease();
    std::vector<sql::PgParam> params;
    params.emplace_back(json::f32_vector_text(query));
    params.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(k, std::numeric_limits<std::int64_t>::max())));
    // Keys and values are both bound: filters may come from model output.
    std::string cond;
    if (filter) {
      for (const auto& [key, value] : *filter) {
        if (!cond.empty()) cond += " AND ";
        const std::size_t n = params.size() + 1;
        cond += fmt::format("metadata->>${} = ${}", n, n + 1);
        params.emplace_back(key);
        params.emplace_back(filter_text(value));
      }
    }
    if (cond.empty()) cond = "TRUE";
    const std::string sql = fmt::format(
        "SELECT id, content, metadata, 1 - (embedding <=> $1::vector) AS score FROM {} WHERE {} "
        "ORDER BY embedding <=> $1::vector ASC LIMIT $2",
        table, cond);
    std::vector<core::Document> out;
    try {
      sql::PgResult r = conn.exec(sql.c_str(), params);
      out.reserve(static_cast<std::size_t>(r.rows()));
      for (int row = 0; row < r.rows(); ++row) {
        core::Document d;
        d.id = r.text(row, 0);
        d.content = r.text(row, 1);
        d.metadata = metadata_from_text(r.text(row, 2));
        d.score = score_from_text(r.text(row, 3));
        out.push_back(std::move(d));
      }
    } catch (const sql::PgError& e) {
      throw pg_error(e);
    }
    return out;
  }

  void remove(const std::vector<std::string>& ids) const {
    auto conn = lease();
    try {
      conn.exec(delete_sql.c_str(), {sql::PgParam(text_array_literal(ids))});
    } catch (const sql::PgError& e) {
      throw pg_error(e);
    }
  }

  std::uint64_t len() const {
    try {
      auto conn = pool->acquire();
      sql::PgResult r = conn.exec(count_sql.c_str());
      if (r.rows() != 1) return 0;
      const std::int64_t n = r.int64(0, 0);
      return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    } catch (const std::exception&) {
      return 0;
    }
  }
};

class PgStore final : public retrieval::VectorStore {
 public:
  explicit PgStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  asio::awaitable<std::vector<std::string>> add(std::vector<core::Document> docs,
                                                std::vector<std::vector<float>> embeddings) override {
    retrieval::check_add_lengths(docs.size(), embeddings.size());
    // Every width is checked before anything is sent, so a bad row stores nothing.
    for (const auto& e : embeddings)
      if (e.size() != s_->dim)
        throw Error::invalid_input(fmt::format("embedding dim mismatch: expected {}, got {}", s_->dim, e.size()));
    co_return co_await rt::blocking(&Shared::add, s_, std::move(docs), std::move(embeddings));
  }

  asio::awaitable<std::vector<core::Document>> similarity_search(std::span<const float> query, std::uint64_t k,
                                                                 const retrieval::MetadataFilter* filter) override {
    if (query.size() != s_->dim)
      throw Error::invalid_input(fmt::format("query dim mismatch: expected {}, got {}", s_->dim, query.size()));
    std::optional<retrieval::MetadataFilter> owned_filter;
    if (filter) owned_filter = *filter;
    co_return co_await rt::blocking(&Shared::search, s_, std::vector<float>(query.begin(), query.end()), k,
                                    std::move(owned_filter));
  }

  asio::awaitable<void> remove(std::span<const std::string> ids) override {
    if (ids.empty()) co_return;
    co_await rt::blocking(&Shared::remove, s_, std::vector<std::string>(ids.begin(), ids.end()));
  }

  asio::awaitable<std::uint64_t> len() override {
    co_return co_await rt::blocking(&Shared::len, s_);
  }

 private:
  std::shared_ptr<Shared> s_;
};

bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool ident_char(char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}
bool is_plain_ident(std::string_view s) {
  return !s.empty() && ident_start(s[0]) && std::all_of(s.begin(), s.end(), ident_char);
}

void create_table(const std::shared_ptr<Shared>& s) {
  auto conn = s->lease();
  const std::string ddl = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (id TEXT PRIMARY KEY, content TEXT NOT NULL, "
      "metadata JSONB NOT NULL DEFAULT '{{}}'::jsonb, embedding vector({}) NOT NULL)",
      s->table, s->dim);
  try {
    conn.exec_simple(ddl.c_str());
  } catch (const sql::PgError& e) {
    throw pg_error(e);
  }
}

}  // namespace

bool is_valid_pg_table_name(std::string_view name) noexcept {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return is_plain_ident(name);
  return is_plain_ident(name.substr(0, dot)) && is_plain_ident(name.substr(dot + 1));
}

asio::awaitable<retrieval::VectorStorePtr> connect_pg_store(std::string dsn, std::string table, std::uint64_t dim) {
  if (!is_valid_pg_table_name(table))
    throw Error::invalid_input("pgvector: table name must be an identifier or schema.identifier");
  auto s = std::make_shared<Shared>();
  try {
    // A DSN naming no host means this machine over TCP, not libpq's socket.
    s->pool = sql::PgPool::create(dsn, {.default_host = "127.0.0.1"});
  } catch (const sql::PgError& e) {
    throw Error::other(fmt::format("pg pool: {}", e.what()));
  }
  s->table = std::move(table);
  s->dim = dim;
  s->upsert_sql = fmt::format(
      "INSERT INTO {} (id, content, metadata, embedding) VALUES ($1, $2, $3::jsonb, $4::vector) "
      "ON CONFLICT (id) DO UPDATE SET content = EXCLUDED.content, metadata = EXCLUDED.metadata, "
      "embedding = EXCLUDED.embedding",
      s->table);
  s->count_sql = fmt::format("SELECT COUNT(*)::bigint AS n FROM {}", s->table);
  s->delete_sql = fmt::format("DELETE FROM {} WHERE id = ANY($1::text[])", s->table);
  co_await rt::blocking(&create_table, s);
  if (trace::enabled(trace::Level::Debug, kTarget))
    trace::event(trace::Level::Debug, kTarget, "pgvector schema ready", {{"table", s->table}, {"dim", dim}});
  co_return std::make_shared<PgStore>(std::move(s));
}

}  // namespace qv::stores
