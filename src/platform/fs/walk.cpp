#include "fs/walk.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>
#include <utility>

#include "fs/fd.hpp"
#include "fs/read.hpp"

namespace qv::fs {

namespace {

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};

struct DevInoHash {
  std::size_t operator()(const DevIno& d) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(d.dev) * 0x9E3779B97F4A7C15ull ^
                                      static_cast<std::uint64_t>(d.ino));
  }
};

// Children are looked up from their parent's descriptor, so a directory
// swapped for a link during the walk is not entered unless links are
// followed.
struct Walker {
  const WalkOptions& options;
  const std::function<void(const WalkEntry&)>& on_entry;
  const std::function<void(const std::filesystem::path&, const std::string&)>& on_error;
  std::vector<DevIno> ancestors;
  // Every directory is entered once, however many links lead to it: a graph
  // of links where each level points twice at the next would otherwise be
  // walked an exponential number of times.
  std::unordered_set<DevIno, DevInoHash> entered;

  void directory(Fd fd, const std::filesystem::path& dir, std::size_t depth) {
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) {
      on_error(dir, IoError::from_errno(errno).what());
      return;
    }
    fd.release();  // the stream owns it now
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
    for (const std::string& name : names) entry(::dirfd(d), dir / name, name, depth + 1);
  }

  void entry(int parent, const std::filesystem::path& path, const std::string& name, std::size_t depth) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
      if (::fstatat(parent, name.c_str(), &st, 0) != 0) {
        on_error(path, IoError::from_errno(errno).what());
        return;
      }
    }
    visit(e, st, parent, name.c_str());
  }

  // `parent` and `name` open the entry; `name` is the whole path for the root.
  void visit(WalkEntry& e, const struct stat& st, int parent, const char* name) {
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
    if (entered.count(id) != 0) {  // reached before by another way: listed, not walked again
      on_entry(e);
      return;
    }
    const bool is_root = e.depth == 0;
    const int nofollow = is_root || options.follow_symlinks ? 0 : O_NOFOLLOW;
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
    if (!fd) {
      const int err = errno;
      if (is_root) throw IoError::from_errno(err);
      on_entry(e);
      on_error(e.path, IoError::from_errno(err).what());
      return;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || DevIno{opened.st_dev, opened.st_ino} != id) {
      // Replaced between the look and the open: what was looked at is gone.
      if (is_root) throw IoError::from_errno(ENOENT);
      on_error(e.path, IoError::from_errno(ENOENT).what());
      return;
    }
    entered.insert(id);
    on_entry(e);
    ancestors.push_back(id);
    directory(std::move(fd), e.path, e.depth);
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
  Walker w{options, on_entry, on_error, {}, {}};
  w.visit(e, st, AT_FDCWD, root.c_str());
}

}  // namespace qv::fs
