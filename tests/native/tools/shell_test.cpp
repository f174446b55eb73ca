#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "rt/time.hpp"
#include "support.hpp"
#include "tools-utils/shell.hpp"

namespace qv::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;

ShellTool make_tool(std::vector<std::string> allowed, const std::string& dir = "/tmp") {
  return ShellTool(dir, allowed);
}

TEST(ShellTool, ConstructorChecksTheWorkingDirectory) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  const std::string missing = (tmp / "missing").string();
  const std::string file = (tmp / "f").string();
  EXPECT_EQ(error_of([&] { ShellTool(missing, {"ls"}); }).display(),
            "other: ShellTool: cannot stat working_dir " + missing + ": No such file or directory");
  EXPECT_EQ(error_of([&] { ShellTool(file, {"ls"}); }).display(),
            "other: ShellTool: working_dir " + file + " is not a directory");
  fs::create_symlink(tmp.path(), tmp / "link");
  EXPECT_NO_THROW(ShellTool((tmp / "link").string(), {}));
}

TEST(ShellTool, SchemaListsTheAllowlistSorted) {
  const auto s = make_tool({"ls", "cat", "ls"}).schema();
  EXPECT_EQ(s.name, "shell");
  EXPECT_NE(s.description.find("Allowed commands: cat, ls."), std::string::npos) << s.description;
  EXPECT_EQ(s.parameters["required"], Json::array({"command"}));
  EXPECT_NE(make_tool({}).schema().description.find("Allowed commands: (none)."), std::string::npos);
  EXPECT_EQ(make_tool({"ls"}).name(), "shell");
}

TEST(ShellTool, RefusesBadArgumentsAndUnlistedCommands) {
  const auto tool = make_tool({"ls", "cat"});
  struct Case {
    Json args;
    std::string text;
  };
  const std::vector<Case> cases{
      {Json::object(), "invalid input: shell: missing `command`"},
      {{{"command", 5}}, "invalid input: shell: missing `command`"},
      {"ls", "invalid input: shell: missing `command`"},
      {{{"command", "LS"}}, "invalid input: shell: 'LS' is not in the allowlist (2 entries)"},
      {{{"command", "/bin/ls"}}, "invalid input: shell: '/bin/ls' is not in the allowlist (2 entries)"},
      {{{"command", "ls "}}, "invalid input: shell: 'ls ' is not in the allowlist (2 entries)"},
      {{{"command", ""}}, "invalid input: shell: '' is not in the allowlist (2 entries)"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_error(tool, c.args).display(), c.text) << c.args.dump();
  EXPECT_EQ(call_error(make_tool({}), {{"command", "ls"}}).display(),
            "invalid input: shell: 'ls' is not in the allowlist (0 entries)");
}

TEST(ShellTool, PassesArgumentsVerbatimAndReportsTheResult) {
  const auto tool = make_tool({"echo", "sh", "cat"});
  auto r = call(tool, {{"command", "echo"}, {"args", {"a", 5, nullptr, "b"}}});
  EXPECT_EQ(r["args"], Json::array({"a", "b"}));
  EXPECT_EQ(r["stdout"], "a b\n");
  EXPECT_EQ(r["command"], "echo");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stderr"], "");
  EXPECT_TRUE(r["elapsed_ms"].is_number_unsigned());

  EXPECT_EQ(call(tool, {{"command", "echo"}, {"args", "a b"}})["stdout"], "\n");
  EXPECT_EQ(call(tool, {{"command", "echo"}, {"args", {"*", "$HOME", "|", "a;b", "`id`"}}})["stdout"],
            "* $HOME | a;b `id`\n");

  auto failed = call(tool, {{"command", "sh"}, {"args", {"-c", "echo out; echo err >&2; exit 3"}}});
  EXPECT_EQ(failed["exit_code"], 3);
  EXPECT_EQ(failed["stdout"], "out\n");
  EXPECT_EQ(failed["stderr"], "err\n");

  // Standard input is the null device: cat ends at once.
  EXPECT_EQ(call(tool, {{"command", "cat"}})["stdout"], "");
  auto killed = call(tool, {{"command", "sh"}, {"args", {"-c", "kill -9 $$"}}});
  EXPECT_EQ(killed["exit_code"], 128 + 9);
}

TEST(ShellTool, RunsInTheWorkingDirectory) {
  TempDir tmp;
  const auto tool = make_tool({"pwd"}, tmp.path().string());
  EXPECT_EQ(call(tool, {{"command", "pwd"}})["stdout"], tmp.path().string() + "\n");
}

TEST(ShellTool, KeepsTheHostsSecretsOutOfTheChild) {
  ::setenv("QV_TEST_SECRET_KEY", "sk-do-not-leak", 1);
  const auto tool = make_tool({"env"});
  const std::string out = call(tool, {{"command", "env"}})["stdout"];
  ::unsetenv("QV_TEST_SECRET_KEY");
  EXPECT_EQ(out.find("sk-do-not-leak"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos);
  // Only the pass-through names reach the child.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name == "LC_ALL" || name == "TMPDIR") << line;
  }
}

TEST(ShellTool, CapsEachStreamWithAnExactNote) {
  auto tool = make_tool({"sh", "head"});
  tool.max_output_bytes = 4;
  EXPECT_EQ(call(tool, {{"command", "sh"}, {"args", {"-c", "printf abcd"}}})["stdout"], "abcd");
  EXPECT_EQ(call(tool, {{"command", "sh"}, {"args", {"-c", "printf abcde >&2"}}})["stderr"],
            "abcd\n... [truncated 1 bytes; raised cap = 4 \u2192 use a more targeted command]");
  // A cut inside a character shows as U+FFFD.
  EXPECT_EQ(call(tool, {{"command", "sh"}, {"args", {"-c", "printf 'abc\\303\\251'"}}})["stdout"],
            "abc\ufffd\n... [truncated 1 bytes; raised cap = 4 \u2192 use a more targeted command]");

  // Ten megabytes on each stream are drained at once and counted exactly.
  tool.max_output_bytes = 65536;
  auto big = call(tool, {{"command", "sh"},
                         {"args", {"-c", "head -c 10000000 /dev/zero >&2 & head -c 10000000 /dev/zero; wait"}}});
  const std::string note = "\n... [truncated 9934464 bytes; raised cap = 65536 \u2192 use a more targeted command]";
  for (const char* stream : {"stdout", "stderr"}) {
    const std::string text = big[stream];
    ASSERT_EQ(text.size(), 65536 + note.size()) << stream;
    EXPECT_EQ(text.substr(65536), note);
  }
}

TEST(ShellTool, SpawnFailureNamesTheCommand) {
  EXPECT_EQ(call_error(make_tool({"qv-no-such-program"}), {{"command", "qv-no-such-program"}}).display(),
            "other: spawn qv-no-such-program: No such file or directory");
}

// True once `pid` no longer runs (gone, or a zombie awaiting its reaper).
bool gone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

pid_t read_pid(const fs::path& p) {
  for (int i = 0; i < 250; ++i) {
    const std::string text = read_file(p);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(ShellTool, TimeOutAndDropKillTheWholeGroup) {
  TempDir tmp;
  // The grandchild holds both pipes, so only a group kill ends the wait.
  const Json args = {{"command", "sh"}, {"args", {"-c", "sleep 60 & echo $! > pid; echo started; wait"}}};
  {
    auto tool = make_tool({"sh"}, tmp.path().string());
    tool.timeout = 500ms;
    EXPECT_EQ(call_error(tool, args).display(), "other: shell: 'sh' timed out after 500ms");
    const pid_t grandchild = read_pid(tmp / "pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone(grandchild));
  }
  {
    fs::remove(tmp / "pid");
    const auto tool = make_tool({"sh"}, tmp.path().string());
    // A caller's own limit drops the call while it waits.
    auto err = error_of([&] { rt::block_on(rt::with_deadline(500ms, tool.call(args))); });
    EXPECT_EQ(err.kind(), qv::ErrorKind::Timeout);
    const pid_t grandchild = read_pid(tmp / "pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone(grandchild));
  }
  auto tool = make_tool({"sh"});
  tool.timeout = std::chrono::nanoseconds(0);
  EXPECT_EQ(call_error(tool, {{"command", "sh"}, {"args", {"-c", "sleep 5"}}}).display(),
            "other: shell: 'sh' timed out after 0ns");
  // However soon the child is done, no time at all is too little.
  EXPECT_EQ(call_error(tool, {{"command", "sh"}, {"args", {"-c", "exit 0"}}}).display(),
            "other: shell: 'sh' timed out after 0ns");
}

}  // namespace
}  // namespace qv::tools
