#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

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

}  // namespace
}  // namespace qv::sql
