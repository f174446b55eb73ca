#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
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
