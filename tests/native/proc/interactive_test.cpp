#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "proc/interactive.hpp"
#include "rt/runtime.hpp"

namespace qv::proc {
namespace {

bool gone(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// The /proc stat line of `pid`, or "" when there is none.
std::string stat_of(pid_t pid) {
  std::string out;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[512] = {};
    out.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
    std::fclose(f);
  }
  return out;
}

bool wait_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Interactive, TalksOverPipesAndReapsOnRelease) {
  Command cmd{"sh", {"-c", "while read l; do echo \"got $l\"; echo \"err $l\" >&2; done"}, "", current_env()};
  auto child = start_interactive(cmd, rt::make_executor());
  const pid_t pid = child.child->pid();
  LineReader out(pipe_source(child.stdout_pipe), 1 << 20);
  LineReader err(pipe_source(child.stderr_pipe), 1 << 20);
  rt::block_on(child.stdin_pipe->write("one", "\n", std::chrono::seconds(5)));
  EXPECT_EQ(rt::block_on(out.next()).text, "got one");
  EXPECT_EQ(rt::block_on(err.next()).text, "err one");
  // Closing stdin lets the child leave by itself; the release reaps it.
  child.stdin_pipe.reset();
  EXPECT_EQ(rt::block_on(out.next()).kind, LineReader::Kind::End);
  child.child.reset();
  EXPECT_TRUE(wait_gone(pid));
}

// Messages larger than the pipe go out in several writes; each part must
// resume where the last stopped, the line feed after the text.
TEST(Interactive, WritesLargerThanThePipeArriveWhole) {
  const std::string loop = "while read l; do printf '%s\\n' \"$l\" | cksum; done";
  std::string big;
  for (std::size_t i = 0; big.size() < (std::size_t{300} << 10); ++i) big += std::to_string(i) + ",";
  // The same lines read from a file give the checksums to expect.
  char path[] = "/tmp/qv_pipe_ref_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string file = big + "\nx\n" + big + "\nx\n";
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ::close(fd);
  auto ref = start_interactive(Command{"sh", {"-c", loop + " < " + path}, "", current_env()}, rt::make_executor());
  LineReader ref_out(pipe_source(ref.stdout_pipe), 1 << 20);
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) want.push_back(rt::block_on(ref_out.next()).text);
  ::unlink(path);
  auto child = start_interactive(Command{"sh", {"-c", loop}, "", current_env()}, rt::make_executor());
  LineReader out(pipe_source(child.stdout_pipe), 1 << 20);
  for (int round = 0; round < 2; ++round) {
    rt::block_on(child.stdin_pipe->write(big, "\n", std::chrono::seconds(20)));
    rt::block_on(child.stdin_pipe->write("", "x\n", std::chrono::seconds(20)));
  }
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(rt::block_on(out.next()).text);
  EXPECT_EQ(got, want);
  EXPECT_NE(want[0], want[1]);
  child.stdin_pipe.reset();
  child.child.reset();
  ref.stdin_pipe.reset();
  ref.child.reset();
}

TEST(Interactive, ReleaseKillsAGroupThatIgnoresItsInput) {
  // The shell ignores the end of its input and has a grandchild.
  Command cmd{"sh", {"-c", "sleep 300 & echo $!; exec sleep 300"}, "", current_env()};
  auto child = start_interactive(cmd, rt::make_executor());
  const pid_t pid = child.child->pid();
  LineReader out(pipe_source(child.stdout_pipe), 1 << 20);
  const pid_t grandchild = static_cast<pid_t>(std::stol(rt::block_on(out.next()).text));
  child.stdin_pipe.reset();
  child.child.reset();
  EXPECT_TRUE(wait_gone(pid));
  // Killed with the group; its reaping is its new parent's business.
  std::string stat;
  for (int i = 0; i < 500; ++i) {
    stat = stat_of(grandchild);
    if (stat.empty() || stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(Interactive, WriteToAChildThatDoesNotReadTimesOut) {
  Command cmd{"sleep", {"300"}, "", current_env()};
  auto child = start_interactive(cmd, rt::make_executor());
  const std::string big(1 << 20, 'x');
  try {
    rt::block_on(child.stdin_pipe->write(big, "\n", std::chrono::milliseconds(200)));
    FAIL() << "the write should not finish";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
  }
}

TEST(Interactive, StartFailureIsTheOsError) {
  Command cmd{"/nonexistent/program", {}, "", {}};
  try {
    start_interactive(cmd, rt::make_executor());
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace qv::proc
