#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sql/sqlite.hpp"

namespace qv::sql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path temp_db(const char* name) {
  return fs::temp_directory_path() / fmt::format("qv-sql-{}-{}.db", ::getpid(), name);
}

TEST(Sqlite, OpenHonoursTheModeAndNeverParsesUris) {
  const fs::path missing = temp_db("missing");
  fs::remove(missing);
  for (OpenMode mode : {OpenMode::ReadOnly, OpenMode::ReadWrite}) {
    try {
      Database::open(missing.string(), {.mode = mode});
      ADD_FAILURE() << "opened a missing file";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.message(), "unable to open database file: " + missing.string());
      EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
    }
    EXPECT_FALSE(fs::exists(missing));
  }
  // A "file:" name is a plain relative file name, never a URI with options.
  const fs::path dir = fs::temp_directory_path() / fmt::format("qv-sql-uri-{}", ::getpid());
  fs::create_directories(dir);
  const auto cwd = fs::current_path();
  fs::current_path(dir);
  { Database::open("file:x.db?mode=memory", {.mode = OpenMode::ReadWriteCreate}).exec("CREATE TABLE t(a)"); }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir / "file:x.db?mode=memory"));
  fs::remove_all(dir);
}

TEST(Sqlite, ReadOnlyConnectionsRefuseWrites) {
  const fs::path p = temp_db("ro");
  fs::remove(p);
  Database::open(p.string(), {.mode = OpenMode::ReadWriteCreate}).exec("CREATE TABLE t(a)");
  auto ro = Database::open(p.string(), {.mode = OpenMode::ReadOnly});
  try {
    ro.exec("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "wrote through a read-only connection";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.message(), "attempt to write a readonly database");
    EXPECT_EQ(e.code(), SQLITE_READONLY);
  }
  fs::remove(p);
}

TEST(Sqlite, NoBusyWaitFailsAtOnceAndThenWaitsAgain) {
  const fs::path p = temp_db("busy");
  fs::remove(p);
  auto writer = Database::open(p.string(), {.mode = OpenMode::ReadWriteCreate});
  writer.exec("CREATE TABLE t(a)");
  auto holder = Database::open(p.string(), {.mode = OpenMode::ReadWrite});
  holder.exec("BEGIN IMMEDIATE");
  {
    Database::NoBusyWait no_wait(writer);
    try {
      writer.exec("INSERT INTO t VALUES (1)");
      ADD_FAILURE() << "wrote past another connection's lock";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
    }
  }
  // The opened time-out is back: the write waits for the holder's commit,
  // however late that comes within it.
  std::thread commit([&] {
    std::this_thread::sleep_for(100ms);
    holder.exec("COMMIT");
  });
  EXPECT_NO_THROW(writer.exec("INSERT INTO t VALUES (2)"));
  commit.join();
  fs::remove(p);
}

constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST(Sqlite, InterruptFlagStopsARunningStatement) {
  auto db = Database::open(":memory:", {.mode = OpenMode::ReadWriteCreate});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  db.interrupt_on(flag);
  std::thread raiser([flag] {
    std::this_thread::sleep_for(100ms);
    flag->store(true);
  });
  try {
    db.exec(kEndless);
    ADD_FAILURE() << "the endless statement ended";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_INTERRUPT);
    EXPECT_EQ(e.message(), "interrupted");
  }
  raiser.join();
}

TEST(Sqlite, DroppedBlockingJobInterruptsItsStatement) {
  auto job = [](InterruptFlag flag) {
    auto db = Database::open(":memory:", {.mode = OpenMode::ReadWriteCreate});
    db.interrupt_on(std::move(flag));
    db.exec(kEndless);
    return 0;
  };
  EXPECT_THROW(rt::block_on(rt::with_deadline(200ms, blocking_interruptible(job))), qv::Error);
  // The pool thread that ran the statement comes back idle.
  bool idle = false;
  for (int i = 0; i < 250 && !idle; ++i) {
    idle = rt::testing::blocking_threads() == rt::testing::idle_blocking_threads();
    if (!idle) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(idle);
}

std::int64_t count_rows(Database& db) {
  Statement st = db.prepare("SELECT count(*) FROM t");
  return st.step() ? st.column_int(0) : -1;
}

// A file connection inherited through fork() is opened anew in the child,
// with its per-connection settings; the parent's goes on untouched. A private
// in-memory database is the child's own copy.
TEST(Sqlite, ForkedChildReopensFileConnectionsAndKeepsPrivateOnes) {
  const fs::path p = temp_db("fork");
  fs::remove(p);
  auto file = Database::open(p.string(), {.mode = OpenMode::ReadWriteCreate});
  file.exec("PRAGMA journal_mode=WAL");
  file.exec("CREATE TABLE t(a)");
  file.setting("PRAGMA synchronous = OFF");
  file.exec("INSERT INTO t VALUES (1)");
  auto memory = Database::open(":memory:", {.mode = OpenMode::ReadWriteCreate});
  memory.exec("CREATE TABLE t(a)");
  memory.exec("INSERT INTO t VALUES (1)");
  const char* kCount = "SELECT count(*) FROM t";
  { Statement cached = file.cached(kCount); }
  sqlite3* parent_handle = file.handle();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    int code = 0;
    try {
      file.exec("INSERT INTO t VALUES (2)");
      Statement again = file.cached(kCount);
      if (!again.step() || again.column_int(0) != 2) code = 1;
      if (file.handle() == parent_handle) code = 2;
      Statement sync = file.prepare("PRAGMA synchronous");
      if (!sync.step() || sync.column_int(0) != 0) code = 3;
      memory.exec("INSERT INTO t VALUES (2)");
      if (count_rows(memory) != 2) code = 4;
    } catch (...) {
      code = 5;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(file.handle(), parent_handle);
  EXPECT_EQ(count_rows(file), 2);
  file.exec("INSERT INTO t VALUES (3)");
  EXPECT_EQ(count_rows(file), 3);
  EXPECT_EQ(count_rows(memory), 1);
  fs::remove(p);
}

// Steady readers on other connections keep the passive checkpoint from ever
// restarting the log; the capped connection's writes still keep it bounded.
TEST(Sqlite, WriteAheadLogStaysBoundedUnderSteadyReaders) {
  const fs::path p = temp_db("wal");
  fs::remove(p);
  auto writer = Database::open(p.string(), {.mode = OpenMode::ReadWriteCreate});
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("PRAGMA synchronous=OFF");
  writer.exec("CREATE TABLE t(a)");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      auto reader = Database::open(p.string(), {.mode = OpenMode::ReadWrite});
      while (!stop.load()) {
        try {
          count_rows(reader);
        } catch (const SqliteError&) {
        }
      }
    });
  }
  const std::string blob(8000, 'x');
  std::uintmax_t peak = 0;
  for (int i = 0; i < 6000; ++i) {
    Statement st = writer.prepare("INSERT INTO t VALUES (?1)");
    st.bind(1, blob);
    st.step();
    std::error_code ec;
    peak = std::max(peak, fs::file_size(p.string() + "-wal", ec));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LT(peak, 40u << 20);
  fs::remove(p);
}

std::int64_t busy_timeout_ms(Database& db) {
  Statement st = db.prepare("PRAGMA busy_timeout");
  st.step();
  return st.column_int(0);
}

// A reader that keeps its snapshot holds the log: SQLite cannot start it
// over, so it passes its cap, and the commits past the cap wait for that
// reader once, not each (at the busy time-out apiece they would run past
// the test's time limit). Once the reader is done the log starts over and
// the file is cut back. The hook's waits leave the busy time-out as the
// connection had it, none inside a NoBusyWait.
TEST(Sqlite, AReaderKeepingItsSnapshotHoldsTheLogUntilItEnds) {
  const fs::path p = temp_db("held");
  fs::remove(p);
  auto writer = Database::open(p.string(), {.mode = OpenMode::ReadWriteCreate, .busy_timeout = 200ms});
  writer.exec("PRAGMA journal_mode=WAL");
  writer.exec("PRAGMA synchronous=OFF");
  writer.exec("CREATE TABLE t(a)");
  auto reader = Database::open(p.string(), {.mode = OpenMode::ReadWrite});
  reader.exec("BEGIN");
  count_rows(reader);
  const std::string blob(8000, 'x');
  auto insert = [&] {
    Statement st = writer.prepare("INSERT INTO t VALUES (?1)");
    st.bind(1, blob);
    st.step();
  };
  auto log_bytes = [&] {
    std::error_code ec;
    return fs::file_size(p.string() + "-wal", ec);
  };
  for (int i = 0; i < 3000; ++i) insert();
  EXPECT_GT(log_bytes(), 24u << 20);
  EXPECT_EQ(busy_timeout_ms(writer), 200);
  {
    Database::NoBusyWait at_once(writer);
    for (int i = 0; i < 10; ++i) insert();
    EXPECT_EQ(busy_timeout_ms(writer), 0);
  }
  EXPECT_EQ(busy_timeout_ms(writer), 200);
  reader.exec("COMMIT");
  for (int i = 0; i < 10; ++i) insert();
  EXPECT_LE(log_bytes(), 16u << 20);
  EXPECT_EQ(count_rows(writer), 3020);
  fs::remove(p);
}

}  // namespace
}  // namespace qv::sql
