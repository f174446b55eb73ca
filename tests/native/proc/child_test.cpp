#include <signal.h>
#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "error/error.hpp"
#include "proc/child.hpp"
#include "rt/runtime.hpp"

namespace qv::proc {
namespace {

using namespace std::chrono_literals;

Finished run_sh(const std::string& script, std::size_t limit = 1 << 20, EnvVars env = {},
                std::chrono::nanoseconds hold = {}) {
  return rt::block_on(run({"sh", {"-c", script}, "", std::move(env)}, limit, limit, hold));
}

// Waits all on the runtime, or first on the calling thread.
constexpr std::chrono::nanoseconds kHolds[] = {std::chrono::nanoseconds(0), std::chrono::seconds(10)};

TEST(Child, KeepsTheCapAndCountsTheRest) {
  auto f = run_sh("head -c 10000000 /dev/zero; printf abc >&2", 100);
  EXPECT_EQ(f.out.kept.size(), 100u);
  EXPECT_EQ(f.out.total, 10000000u);
  EXPECT_EQ(f.err.kept, "abc");
  EXPECT_EQ(f.err.total, 3u);
}

TEST(Child, WaitsForBothTheExitAndTheEndOfThePipes) {
  // The pipes close long before the exit...
  auto closed_first = run_sh("exec >&- 2>&-; sleep 0.3; exit 4");
  EXPECT_EQ(closed_first.exit_code, 4);
  // ...or a background process keeps writing after the exit.
  auto exited_first = run_sh("(sleep 0.3; echo late) & exit 0");
  EXPECT_EQ(exited_first.exit_code, 0);
  EXPECT_EQ(exited_first.out.kept, "late\n");
}

TEST(Child, OutputSplitAcrossAShortWaitAndALongOneIsWhole) {
  // What arrives at once and what comes after a pause are kept and
  // counted alike, on each stream, the cap counting across both.
  struct Case {
    std::string script;
    std::size_t limit;
    std::string out, err;
    std::uint64_t out_total, err_total;
  };
  for (const auto& c : std::vector<Case>{
           {"printf ab; sleep 0.3; printf cd", 1 << 20, "abcd", "", 4, 0},
           {"printf ab; sleep 0.3; printf cd", 3, "abc", "", 4, 0},
           {"printf ab >&2; sleep 0.3; printf cd >&2; printf x", 3, "x", "abc", 1, 4},
           {"printf a; exec >&-; sleep 0.3; printf b >&2", 1 << 20, "a", "b", 1, 1},
           {"exec >&- 2>&-; sleep 0.3", 1 << 20, "", "", 0, 0},
           {"(sleep 0.3; printf late) & printf early", 1 << 20, "earlylate", "", 9, 0},
           {"head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2", 100, std::string(100, '\0'),
            std::string(5, '\0'), 3000000, 5},
       }) {
    for (auto hold : kHolds) {
      auto f = run_sh(c.script, c.limit, {}, hold);
      EXPECT_EQ(f.out.kept, c.out) << c.script << " " << hold.count();
      EXPECT_EQ(f.err.kept, c.err) << c.script << " " << hold.count();
      EXPECT_EQ(f.out.total, c.out_total) << c.script << " " << hold.count();
      EXPECT_EQ(f.err.total, c.err_total) << c.script << " " << hold.count();
      EXPECT_EQ(f.exit_code, 0) << c.script << " " << hold.count();
    }
  }
}

TEST(Child, SideBySideChildrenEachGetTheirOwn) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = rt::block_on(run({"sh", {"-c", "sleep 0.2; printf one; exit 3"}, "", {}}, 64, 64, 10s) &&
                           run({"sh", {"-c", "printf two >&2"}, "", {}}, 64, 64, 10s));
  EXPECT_EQ(std::get<0>(both).out.kept, "one");
  EXPECT_EQ(std::get<0>(both).exit_code, 3);
  EXPECT_EQ(std::get<1>(both).err.kept, "two");
  EXPECT_EQ(std::get<1>(both).exit_code, 0);
}

TEST(Child, GetsExactlyTheGivenEnvironment) {
  ::setenv("QV_PROC_TEST_SECRET", "hidden", 1);
  auto f = rt::block_on(run({"/usr/bin/env", {}, "", {{"A", "1"}, {"B", "x=y"}}}, 4096, 4096));
  ::unsetenv("QV_PROC_TEST_SECRET");
  EXPECT_EQ(f.out.kept, "A=1\nB=x=y\n");
  EXPECT_EQ(filter_env({"A"}, {{"B", "2"}, {"A", "1"}, {"A", "3"}}), (EnvVars{{"A", "1"}, {"A", "3"}}));
}

TEST(Child, StartFailuresNameTheProgram) {
  struct Case {
    Command cmd;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{"qv-missing-program", {}, "", {}}, "other: spawn qv-missing-program: No such file or directory"},
           {{"/tmp", {}, "", {}}, "other: spawn /tmp: Permission denied"},
           {{"sh", {}, "/nonexistent-dir", {}}, "other: spawn sh: No such file or directory"},
       }) {
    try {
      rt::block_on(run(c.cmd, 10, 10));
      ADD_FAILURE() << c.cmd.program;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.display(), c.text);
    }
  }
}

TEST(Child, SignalledChildReportsTheShellsCode) {
  EXPECT_EQ(run_sh("kill -TERM $$").exit_code, 128 + 15);
  // A host that ignores SIGPIPE (Python does) does not pass that on: `yes`
  // dies of the signal quietly instead of complaining about a broken pipe.
  ::signal(SIGPIPE, SIG_IGN);
  auto f = run_sh("yes | head -c 1 >/dev/null");
  EXPECT_EQ(f.err.kept, "");
  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace qv::proc
