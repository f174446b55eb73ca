#include "support.hpp"
#include "tools-utils/list_directory.hpp"

namespace qv::tools {
namespace {

using namespace testing;

TEST(ListDirectory, SortedEntriesWithTheirOwnKind) {
  TempDir tmp;
  write_file(tmp / "b.txt", "");
  write_file(tmp / "A.txt", "");
  write_file(tmp / "a10", "");
  write_file(tmp / "a9", "");
  fs::create_directory(tmp / "a");
  write_file(tmp / "a" / "inner", "");
  fs::create_directory_symlink(tmp / "a", tmp / "dirlink");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  write_file(tmp / "bad\xff", "");
  EXPECT_EQ(list_directory_entries(tmp.path()), (std::vector<ListedEntry>{{"A.txt", "file"},
                                                                          {"a", "dir"},
                                                                          {"a10", "file"},
                                                                          {"a9", "file"},
                                                                          {"b.txt", "file"},
                                                                          {"bad\ufffd", "file"},
                                                                          {"dangling", "symlink"},
                                                                          {"dirlink", "symlink"}}));
  fs::create_directory(tmp / "empty");
  EXPECT_TRUE(list_directory_entries(tmp / "empty").empty());
}

TEST(ListDirectory, FailsWithTheOsError) {
  TempDir tmp;
  write_file(tmp / "f", "");
  struct Case {
    fs::path path;
    int code;
  };
  for (const auto& c : std::vector<Case>{{tmp / "f", ENOTDIR}, {tmp / "missing", ENOENT}}) {
    try {
      list_directory_entries(c.path);
      ADD_FAILURE() << c.path;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code);
      EXPECT_EQ(std::string(e.what()), std::strerror(c.code));
    }
  }
}

}  // namespace
}  // namespace qv::tools
