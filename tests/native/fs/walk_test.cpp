#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "fs/walk.hpp"

namespace qv::fs {
namespace {

namespace stdfs = std::filesystem;

// A directory reached by a second link is still listed; only its contents
// are walked once.
TEST(Walk, ADirectoryReachedByASecondLinkIsListedButWalkedOnce) {
  const stdfs::path root = stdfs::temp_directory_path() / ("qv-walk-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  stdfs::create_directories(root / "real");
  { std::FILE* f = std::fopen((root / "real" / "a.txt").c_str(), "w"); std::fclose(f); }
  stdfs::create_directory_symlink(root / "real", root / "alias");

  std::multiset<std::string> seen;
  walk(root, WalkOptions{true},
       [&](const WalkEntry& e) { seen.insert(e.path.lexically_relative(root).string()); },
       [&](const stdfs::path& p, const std::string& m) { ADD_FAILURE() << p << ": " << m; });
  stdfs::remove_all(root);

  EXPECT_EQ(seen.count("real"), 1u);
  EXPECT_EQ(seen.count("alias"), 1u);
  EXPECT_EQ(seen.count("real/a.txt") + seen.count("alias/a.txt"), 1u);
}

}  // namespace
}  // namespace qv::fs

namespace qv::fs {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A callback that gives up on a directory (a limit, a Python error) leaves
// no descriptor of it open.
TEST(Walk, ACallbackThatThrowsOnADirectoryLeavesNoDescriptorOpen) {
  const stdfs::path root = stdfs::temp_directory_path() / ("qv-walk-throw-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  stdfs::create_directories(root / "a" / "b");
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 8; ++i) {
    EXPECT_THROW(walk(root, WalkOptions{},
                      [&](const WalkEntry& e) {
                        if (e.is_dir && e.depth == 1) throw std::runtime_error("stop");
                      },
                      [](const stdfs::path&, const std::string&) {}),
                 std::runtime_error);
  }
  stdfs::remove_all(root);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace qv::fs
