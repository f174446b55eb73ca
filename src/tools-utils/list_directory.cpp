#include "tools-utils/list_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "text/unicode.hpp"

namespace qv::tools {

namespace {

struct DirHandle {
  DIR* d;
  ~DirHandle() {
    if (d) ::closedir(d);
  }
};

std::string kind_of(int dir_fd, const dirent& e) {
  unsigned char type = e.d_type;
  if (type == DT_UNKNOWN) {
    // Some file systems leave the type out of the listing.
    struct stat st;
    if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_LNK) return "symlink";
  if (type == DT_DIR) return "dir";
  return "file";
}

}  // namespace

std::vector<ListedEntry> list_directory_entries(const std::filesystem::path& dir) {
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category());
  return list_directory_entries(std::move(fd));
}

std::vector<ListedEntry> list_directory_entries(qv::fs::Fd dir) {
  DirHandle h{::fdopendir(dir.get())};
  if (!h.d) throw std::system_error(errno, std::generic_category());
  dir.release();  // the stream owns it now
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(h.d);
    if (!e) {
      if (errno != 0) throw std::system_error(errno, std::generic_category());
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back({text::to_utf8_lossy(name), kind_of(::dirfd(h.d), *e)});
  }
  std::stable_sort(out.begin(), out.end(), [](const ListedEntry& a, const ListedEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.kind < b.kind;
  });
  return out;
}

}  // namespace qv::tools
