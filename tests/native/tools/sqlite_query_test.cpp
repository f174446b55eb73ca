#include <chrono>
#include <thread>

#include "rt/time.hpp"
#include "trace/trace.hpp"
#include "support.hpp"
#include "tools-utils/sqlite_query.hpp"

namespace qv::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The fixture is written by Python's sqlite3, not by the code under test.
class SqliteQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (tmp_ / "fixture.db").string();
    const std::string script = R"PY(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("CREATE TABLE t(id INTEGER, name TEXT, data BLOB, r REAL)")
c.executemany("INSERT INTO t VALUES (?,?,?,?)",
              [(1, "one", b"abc", float("inf")), (2, "two", b"", -1.5), (3, "three", None, None)])
c.execute("INSERT INTO t VALUES (4, CAST(x'61ff62' AS TEXT), NULL, 0.25)")
c.commit()
)PY";
    write_file(tmp_ / "fixture.py", script);
    ASSERT_EQ(std::system(("python3 " + (tmp_ / "fixture.py").string() + " " + db_).c_str()), 0);
  }

  SqliteQuery query(std::string sql, std::vector<Json> params = {}) {
    SqliteQuery q;
    q.db_path = db_;
    q.sql = std::move(sql);
    q.params = std::move(params);
    return q;
  }
  Json run(SqliteQuery q) { return rt::block_on(sqlite_query_task(std::move(q))); }
  qv::Error fail(SqliteQuery q) {
    return error_of([&] { run(std::move(q)); });
  }

  TempDir tmp_;
  std::string db_;
};

TEST_F(SqliteQueryTest, BindsEachJsonKind) {
  struct Case {
    Json param;
    std::string type;
    Json value;
  };
  const std::vector<Case> cases{
      {true, "integer", 1},
      {false, "integer", 0},
      {Json(9223372036854775807LL), "integer", Json(9223372036854775807LL)},
      {Json(9223372036854775808ULL), "real", 9.223372036854776e18},
      {-3, "integer", -3},
      {1.5, "real", 1.5},
      {"x", "text", "x"},
      {Json::array({1, 2}), "text", "[1,2]"},
      {Json{{"b", 1}, {"a", 2}}, "text", "{\"a\":2,\"b\":1}"},
      {nullptr, "null", nullptr},
  };
  for (const auto& c : cases) {
    auto r = run(query("SELECT typeof(?1) AS t, ?1 AS v", {c.param}));
    EXPECT_EQ(r["rows"][0]["t"], c.type) << c.param.dump();
    EXPECT_EQ(r["rows"][0]["v"], c.value) << c.param.dump();
  }
}

TEST_F(SqliteQueryTest, ConvertsColumnsAndKeepsTheLastOfTwoNames) {
  auto r = run(query("SELECT id, name, data, r FROM t ORDER BY id"));
  EXPECT_EQ(r["columns"], Json::array({"id", "name", "data", "r"}));
  EXPECT_EQ(r["row_count"], 4);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["rows"][0], (Json{{"id", 1}, {"name", "one"}, {"data", "YWJj"}, {"r", nullptr}}));
  EXPECT_EQ(r["rows"][1], (Json{{"id", 2}, {"name", "two"}, {"data", ""}, {"r", -1.5}}));
  // A TEXT cell that is not UTF-8 costs only its bad byte.
  EXPECT_EQ(r["rows"][3]["name"], "a\ufffd" "b");

  auto dup = run(query("SELECT 1 AS a, 2 AS a"));
  EXPECT_EQ(dup["columns"], Json::array({"a", "a"}));
  EXPECT_EQ(dup["rows"], Json::array({Json{{"a", 2}}}));
  EXPECT_EQ(run(query("SELECT CAST(x'ff' AS TEXT) AS \"b\xff\"")) ["columns"], Json::array({"b\ufffd"}));

  auto none = run(query("SELECT id FROM t WHERE id > 100"));
  EXPECT_EQ(none["rows"], Json::array());
  EXPECT_EQ(none["columns"], Json::array({"id"}));
  EXPECT_EQ(none["truncated"], false);
}

TEST_F(SqliteQueryTest, RowLimitAndByteCap) {
  struct Case {
    std::size_t max_rows;
    std::string where;
    std::size_t kept;
    bool truncated;
  };
  for (const auto& c : std::vector<Case>{{2, "id <= 2", 2, false},
                                         {2, "id <= 3", 2, true},
                                         {0, "id <= 3", 0, true},
                                         {0, "id > 100", 0, false}}) {
    auto q = query("SELECT id FROM t WHERE " + c.where + " ORDER BY id");
    q.max_rows = c.max_rows;
    auto r = run(std::move(q));
    EXPECT_EQ(r["row_count"], c.kept) << c.where;
    EXPECT_EQ(r["truncated"], c.truncated) << c.max_rows << " " << c.where;
  }
  // [{"id":1},{"id":2},{"id":3}] is 28 bytes; rows go from the end.
  for (auto [cap, kept] : std::vector<std::pair<std::size_t, std::size_t>>{{28, 3}, {27, 2}, {19, 2}, {18, 1}, {2, 0}, {0, 0}}) {
    auto q = query("SELECT id FROM t WHERE id <= 3 ORDER BY id");
    q.max_output_bytes = cap;
    auto r = run(std::move(q));
    EXPECT_EQ(r["row_count"], kept) << cap;
    EXPECT_EQ(r["rows"].size(), kept) << cap;
    EXPECT_EQ(r["truncated"], kept < 3) << cap;
  }
}

TEST_F(SqliteQueryTest, ErrorsOfEachStep) {
  const std::string missing = (tmp_ / "nope.db").string();
  auto q = query("SELECT 1");
  q.db_path = missing;
  EXPECT_EQ(fail(q).display(), "other: sqlite open: unable to open database file: " + missing);
  EXPECT_FALSE(fs::exists(missing));
  q.db_path = std::string("a\0b", 3);
  EXPECT_EQ(fail(q).display(), "other: sqlite open: nul byte found in provided data at position: 1");
  q.db_path = "\xff.db";
  EXPECT_EQ(fail(q).display(), "other: sqlite open: Invalid path: \ufffd.db");

  EXPECT_EQ(fail(query("SELEC 1")).display(),
            "invalid input: sqlite prepare: near \"SELEC\": syntax error in SELEC 1 at offset 0");
  EXPECT_EQ(fail(query("SELECT ?", {})).display(),
            "invalid input: sqlite query: Wrong number of parameters passed to query. Got 0, needed 1");
  EXPECT_EQ(fail(query("SELECT ?", {1, 2})).display(),
            "invalid input: sqlite query: Wrong number of parameters passed to query. Got 2, needed 1");
  EXPECT_EQ(fail(query("INSERT INTO t(id) VALUES (9)")).display(),
            "other: sqlite row: attempt to write a readonly database");
}

// Keeps the events of one target.
class Recorder final : public trace::Subscriber {
 public:
  bool enabled(trace::Level, std::string_view target) const override { return target == kSqliteQueryTarget; }
  void on_event(const trace::Event& e) override {
    std::lock_guard lock(mu);
    std::string line = std::string(trace::level_name(e.level)) + " " + std::string(e.message);
    for (const auto& f : e.fields) line += " " + f.name + "=" + trace::field_text(f.value);
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(SqliteQueryTest, ReportsEachRunToTracing) {
  auto rec = std::make_shared<Recorder>();
  trace::ScopedSubscriber scope(rec);
  auto q = query("SELECT id FROM t");
  q.max_rows = 3;
  q.max_output_bytes = 10;  // [{"id":1}] fits, a second row does not
  run(q);
  run(query("SELECT 1"));
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"DEBUG sqlite query done rows=1 truncated_rows=true truncated_bytes=true",
                                                  "DEBUG sqlite query done rows=1 truncated_rows=false truncated_bytes=false"}));
}

TEST_F(SqliteQueryTest, RunsOnlyTheFirstStatement) {
  auto q = query("SELECT count(*) AS n FROM t; DROP TABLE t");
  q.read_only = false;
  EXPECT_EQ(run(q)["rows"][0]["n"], 4);
  EXPECT_EQ(run(query("SELECT count(*) AS n FROM t"))["rows"][0]["n"], 4);
  auto write = query("INSERT INTO t(id) VALUES (?)", {5});
  write.read_only = false;
  EXPECT_EQ(run(write)["row_count"], 0);
  EXPECT_EQ(run(query("SELECT count(*) AS n FROM t"))["rows"][0]["n"], 5);
}

TEST_F(SqliteQueryTest, DroppedCallStopsItsStatement) {
  auto q = query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  auto err = error_of([&] { rt::block_on(rt::with_deadline(200ms, sqlite_query_task(q))); });
  EXPECT_EQ(err.kind(), qv::ErrorKind::Timeout);
  bool idle = false;
  for (int i = 0; i < 250 && !idle; ++i) {
    idle = rt::testing::blocking_threads() == rt::testing::idle_blocking_threads();
    if (!idle) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(idle) << "the statement kept running";
}

}  // namespace
}  // namespace qv::tools
