#include "fs/walk.hpp"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "fs/read.hpp"

namespace qv::fs {

namespace {

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};

struct Walker {
  const WalkOptions& options;
  const std::function<void(const WalkEntry&)>& on_entry;
  const std::function<void(const std::filesystem::path&, const std::string&)>& on_error;
  std::vector<DevIno> ancestors;

  void directory(const std::filesystem::path& dir, std::size_t depth, bool is_root) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      const int err = errno;
      if (is_root) throw IoError::from_errno(err);
      on_error(dir, IoError::from_errno(err).what());
      return;
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) on_error(dir, IoError::from_errno(errno).what());
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    for (const std::string& name : names) entry(dir / name, depth + 1);
  }

  void entry(const std::filesystem::path& path, std::size_t depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      on_error(path, IoError::from_errno(errno).what());
      return;
    }
    WalkEntry e{path, depth};
    e.is_symlink = S_ISLNK(st.st_mode);
    if (e.is_symlink) {
      if (!options.follow_symlinks) {
        on_entry(e);
        return;
      }
      if (::stat(path.c_str(), &st) != 0) {
        on_error(path, IoError::from_errno(errno).what());
        return;
      }
    }
    visit(e, st, false);
  }

  void visit(WalkEntry& e, const struct stat& st, bool is_root) {
    e.is_dir = S_ISDIR(st.st_mode);
    e.is_file = S_ISREG(st.st_mode);
    if (!e.is_dir) {
      on_entry(e);
      return;
    }
    const DevIno id{st.st_dev, st.st_ino};
    for (const DevIno& a : ancestors) {
      if (a == id) {
        on_error(e.path, "file system loop found: " + path_text(e.path) + " points to an ancestor");
        return;
      }
    }
    on_entry(e);
    ancestors.push_back(id);
    directory(e.path, e.depth, is_root);
    ancestors.pop_back();
  }
};

}  // namespace

void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<void(const WalkEntry&)>& on_entry,
          const std::function<void(const std::filesystem::path&, const std::string&)>& on_error) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) throw IoError::from_errno(errno);
  struct stat lst {};
  WalkEntry e{root, 0};
  e.is_symlink = ::lstat(root.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  Walker w{options, on_entry, on_error, {}};
  w.visit(e, st, true);
}

}  // namespace qv::fs
