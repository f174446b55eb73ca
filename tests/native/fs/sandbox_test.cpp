#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "fs/sandbox.hpp"

namespace qv::fs {
namespace {

namespace stdfs = std::filesystem;

std::string escape_text(const std::string& path, const std::string& root) {
  return "other: path escapes sandbox: " + path + " not under " + root;
}

std::string resolve_error(const stdfs::path& root, std::string_view requested) {
  try {
    auto p = sandbox_resolve_path(root, requested);
    return "resolved " + p.string();
  } catch (const qv::Error& e) {
    return e.display();
  }
}

TEST(Sandbox, LexicalResolution) {
  const stdfs::path root("/srv/box");
  struct Case {
    std::string requested, resolved;
  };
  for (const auto& c : std::vector<Case>{{"notes/a.txt", "/srv/box/notes/a.txt"},
                                         {"/notes/a.txt", "/srv/box/notes/a.txt"},
                                         {"./notes//a.txt/", "/srv/box/notes/a.txt"},
                                         {"a/../b", "/srv/box/b"},
                                         {"", "/srv/box"},
                                         {".", "/srv/box"},
                                         {"../box/x", "/srv/box/x"},
                                         {"//a", "/srv/box/a"}})
    EXPECT_EQ(sandbox_resolve_path(root, c.requested), c.resolved) << c.requested;
  struct Failure {
    std::string requested, shown;
  };
  for (const auto& c : std::vector<Failure>{{"../other/x", "/srv/other/x"},
                                            {"..", "/srv"},
                                            {"../boxes", "/srv/boxes"},
                                            {"../../../../x", "/srv/box/../../../../x"}})
    EXPECT_EQ(resolve_error(root, c.requested), escape_text(c.shown, "/srv/box")) << c.requested;
}

class SandboxLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "qv-sandbox-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    base_ = stdfs::canonical(tmpl);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    stdfs::create_directories(root_ / "data");
    stdfs::create_directories(outside_ / "deep");
    std::ofstream(outside_ / "secret") << "s";
  }
  void TearDown() override { stdfs::remove_all(base_); }
  void link(const std::string& name, const stdfs::path& target) { stdfs::create_symlink(target, root_ / name); }

  stdfs::path base_, root_, outside_;
};

TEST_F(SandboxLinks, LinksCannotLeadOut) {
  link("etc", "/etc");
  link("out", outside_);
  link("chain1", "chain2");
  link("chain2", outside_ / "deep");
  link("dangling", outside_ / "new-file");
  link("up", "data/../..");
  link("loop", "loop");
  struct Case {
    std::string requested, shown;
  };
  for (const auto& c : std::vector<Case>{{"etc/passwd", "etc/passwd"},
                                         {"etc", "etc"},
                                         {"out/secret", "out/secret"},
                                         {"/out/secret", "out/secret"},
                                         {"chain1/x", "chain1/x"},
                                         {"dangling", "dangling"},
                                         {"up/outside/secret", "up/outside/secret"},
                                         {"loop/x", "loop/x"}})
    EXPECT_EQ(resolve_error(root_, c.requested), escape_text((root_ / c.shown).string(), root_.string()))
        << c.requested;
}

TEST_F(SandboxLinks, LinksInsideResolveToTheirTarget) {
  link("in", "data");
  link("abs_in", root_ / "data");
  link("dangling_in", "data/not-yet");
  EXPECT_EQ(sandbox_resolve_path(root_, "in/f.txt"), root_ / "data/f.txt");
  EXPECT_EQ(sandbox_resolve_path(root_, "abs_in"), root_ / "data");
  EXPECT_EQ(sandbox_resolve_path(root_, "dangling_in"), root_ / "data/not-yet");
  // ".." is taken lexically first; the link it cancels is never entered.
  link("out", outside_);
  EXPECT_EQ(sandbox_resolve_path(root_, "out/../data/x"), root_ / "data/x");
  EXPECT_EQ(sandbox_resolve_path(root_, "missing/dir/f"), root_ / "missing/dir/f");
}

TEST_F(SandboxLinks, WriteFileModes) {
  const auto p = root_ / "data/f";
  write_file(root_, p, "first", WriteMode::CreateNew);
  try {
    write_file(root_, p, "second", WriteMode::CreateNew);
    ADD_FAILURE() << "replaced an existing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  write_file(root_, p, "2", WriteMode::Replace);
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2");
  // A link put in the last place is never written through.
  link("trap", outside_ / "secret");
  for (auto mode : {WriteMode::Replace, WriteMode::CreateNew})
    EXPECT_THROW(write_file(root_, root_ / "trap", "x", mode), std::system_error);
  std::ifstream secret(outside_ / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "s");
  EXPECT_THROW(write_file(root_, root_ / "no-dir/f", "x", WriteMode::Replace), std::system_error);
}

// The kernel's confined lookup and the component walk used without it give
// the same answer for every kind of path: 0 (opened), EXDEV (it would leave
// the root: the escape error), or the OS's error.
TEST_F(SandboxLinks, OpenBeneathAndTheWalkAgree) {
  std::ofstream(root_ / "data/f") << "in";
  link("in", "data");
  link("abs_in", root_ / "data");
  link("out", outside_);
  link("rel_out", "../outside");
  link("up", "data/../..");
  link("loop", "loop");
  link("trap", outside_ / "secret");
  link("to_in", "in/f");
  struct Case {
    std::string rel;
    int flags;
    int err;
  };
  for (const auto& c : std::vector<Case>{{"data/f", O_RDONLY, 0},
                                         {".", O_RDONLY | O_DIRECTORY, 0},
                                         {"data/../data/f", O_RDONLY, 0},
                                         {"in/f", O_RDONLY, 0},
                                         {"to_in", O_RDONLY, 0},
                                         {"to_in", O_RDONLY | O_NOFOLLOW, ELOOP},
                                         {"abs_in/f", O_RDONLY, EXDEV},  // absolute targets are refused
                                         {"out/secret", O_RDONLY, EXDEV},
                                         {"rel_out/secret", O_RDONLY, EXDEV},
                                         {"up/outside/secret", O_RDONLY, EXDEV},
                                         {"..", O_RDONLY, EXDEV},
                                         {"data/../../outside/secret", O_RDONLY, EXDEV},
                                         {"trap", O_RDONLY, EXDEV},
                                         {"trap", O_WRONLY | O_CREAT | O_NOFOLLOW, ELOOP},
                                         {"loop/x", O_RDONLY, ELOOP},
                                         {"missing", O_RDONLY, ENOENT},
                                         {"data/f/x", O_RDONLY, ENOTDIR},
                                         {"data/new", O_WRONLY | O_CREAT | O_EXCL, 0}}) {
    int kernel = 0;
    try {
      open_beneath(root_, root_ / c.rel, c.flags, 0600);
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.display(), escape_text((root_ / c.rel).string(), root_.string())) << c.rel;
      kernel = EXDEV;
    } catch (const std::system_error& e) {
      kernel = e.code().value();
    }
    EXPECT_EQ(kernel, c.err) << c.rel;
    stdfs::remove(root_ / "data/new");
    Fd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd walked(detail::open_walk(dir.get(), c.rel, c.flags, 0600));
    EXPECT_EQ(walked.get() < 0 ? errno : 0, c.err) << "walk " << c.rel;
    stdfs::remove(root_ / "data/new");
  }
  std::ifstream secret(outside_ / "secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "s");
}

TEST_F(SandboxLinks, DirectoriesAreMadeInsideOnly) {
  make_dirs_beneath(root_, root_ / "a/b/c");
  EXPECT_TRUE(stdfs::is_directory(root_ / "a/b/c"));
  make_dirs_beneath(root_, root_ / "a/b/c");  // already there
  link("out", outside_);
  EXPECT_THROW(make_dirs_beneath(root_, root_ / "out/new/deeper"), qv::Error);
  EXPECT_FALSE(stdfs::exists(outside_ / "new"));
  std::ofstream(root_ / "file") << "";
  try {
    make_dirs_beneath(root_, root_ / "file/sub");
    ADD_FAILURE() << "made a directory below a file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
  EXPECT_TRUE(exists_beneath(root_, root_ / "a/b", true));
  EXPECT_FALSE(exists_beneath(root_, root_ / "nothing", true));
  link("dangling", "nothing");
  EXPECT_FALSE(exists_beneath(root_, root_ / "dangling", true));
  EXPECT_TRUE(exists_beneath(root_, root_ / "dangling", false));
}

}  // namespace
}  // namespace qv::fs

namespace qv::fs {
namespace {

// Random paths over names, "..", ".", links in and out: whatever resolves
// lies under the root once every link of it is followed by the OS.
TEST_F(SandboxLinks, RandomPathsNeverResolveOutside) {
  link("in", "data");
  link("out", outside_);
  link("up", "..");
  link("self", ".");
  stdfs::create_directories(root_ / "data/sub");
  const std::vector<std::string> parts{"data", "sub", "in", "out", "up", "self", "..", ".", "", "x", "outside"};
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string requested = next() % 3 == 0 ? "/" : "";
    const int n = 1 + static_cast<int>(next() % 6);
    for (int i = 0; i < n; ++i) {
      if (i) requested += "/";
      requested += parts[next() % parts.size()];
    }
    stdfs::path resolved;
    try {
      resolved = sandbox_resolve_path(root_, requested);
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.display().rfind("other: path escapes sandbox: ", 0), 0u);
      continue;
    }
    // The deepest existing ancestor, as the OS resolves it, is inside.
    stdfs::path probe = resolved;
    while (!stdfs::exists(probe)) probe = probe.parent_path();
    const std::string real = stdfs::canonical(probe).string();
    EXPECT_EQ(real.rfind(root_.string(), 0), 0u) << requested << " -> " << resolved << " -> " << real;
  }
}

}  // namespace
}  // namespace qv::fs
