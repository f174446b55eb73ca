#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "proc/child.hpp"
#include "rt/runtime.hpp"

namespace qv::proc {
namespace {

Finished run_sh(const std::string& script, std::size_t limit = 1 << 20, EnvVars env = {}) {
  return rt::block_on(run({"sh", {"-c", script}, "", std::move(env)}, limit, limit));
}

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
