#include "fs/sandbox.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace qv::fs {

namespace {

namespace stdfs = std::filesystem;

// More links than Linux follows in one lookup means a loop.
constexpr int kMaxLinks = 40;

[[noreturn]] void escape(const stdfs::path& path, const stdfs::path& root) {
  throw qv::Error::other(fmt::format("path escapes sandbox: {} not under {}", text::to_utf8_lossy(path.native()),
                                     text::to_utf8_lossy(root.native())));
}

bool under(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

stdfs::path join(const std::vector<std::string>& parts) {
  stdfs::path out("/");
  for (const auto& p : parts) out /= p;
  return out;
}

void push_front_components(std::deque<std::string>& pending, const stdfs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.native());
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// Follows every existing link of `lexical` (already free of "." and ".."
// and under `root`) the way a lookup would; the part past the first missing
// component stays as written.
stdfs::path resolve_links(const stdfs::path& root, const stdfs::path& lexical) {
  std::vector<std::string> resolved;
  for (const auto& c : root.relative_path())
    if (!c.empty()) resolved.push_back(c.native());
  std::deque<std::string> pending;
  {
    auto p = lexical.begin();
    for (auto r = root.begin(); r != root.end(); ++r)
      if (!r->empty()) ++p;
    for (; p != lexical.end(); ++p)
      if (!p->empty()) pending.push_back(p->native());
  }
  int links = 0;
  bool exists = true;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    if (!exists) {
      resolved.push_back(std::move(c));
      continue;
    }
    const std::string candidate = (join(resolved) / c).native();
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      exists = false;
      resolved.push_back(std::move(c));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved.push_back(std::move(c));
      continue;
    }
    if (++links > kMaxLinks) escape(lexical, root);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) escape(lexical, root);
    target.resize(static_cast<std::size_t>(n));
    const stdfs::path t(target);
    if (t.is_absolute()) resolved.clear();
    push_front_components(pending, t);
  }
  return join(resolved);
}

}  // namespace

stdfs::path sandbox_resolve_path(const stdfs::path& root, std::string_view requested) {
  stdfs::path req{std::string(requested)};
  if (req.has_root_directory()) req = req.relative_path();
  const stdfs::path joined = root / req;

  std::vector<stdfs::path> parts;
  for (const auto& c : joined) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (parts.empty() || parts.back() == "/" || parts.back().has_root_name()) escape(joined, root);
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  stdfs::path lexical;
  for (const auto& p : parts) lexical /= p;
  if (!under(lexical, root)) escape(lexical, root);

  stdfs::path real = resolve_links(root, lexical);
  if (!under(real, root)) escape(lexical, root);
  return real;
}

namespace detail {

int open_walk(int dir, std::string_view rel, int flags, mode_t mode) {
  std::vector<Fd> below;  // the directories entered, innermost last
  auto cur = [&] { return below.empty() ? dir : below.back().get(); };
  std::deque<std::string> pending;
  push_front_components(pending, stdfs::path(std::string(rel)));
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  int links = 0;
  for (;;) {
    std::string c = pending.empty() ? std::string(".") : std::move(pending.front());
    if (!pending.empty()) pending.pop_front();
    const bool last = pending.empty();
    if (c.empty() || c == "." || c == "..") {
      if (c == "..") {
        if (below.empty()) {
          errno = EXDEV;
          return -1;
        }
        below.pop_back();
      }
      if (!last) continue;
      c = ".";
    }
    struct stat st;
    const bool link = c != "." && ::fstatat(cur(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (link && (!last || follow_last)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlinkat(cur(), c.c_str(), target.data(), target.size());
      if (n < 0) return -1;
      if (static_cast<std::size_t>(n) >= target.size()) {
        errno = ELOOP;  // the link changed under us; refuse rather than guess
        return -1;
      }
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) {
        errno = EXDEV;
        return -1;
      }
      push_front_components(pending, stdfs::path(target));
      continue;
    }
    // O_NOFOLLOW: a link swapped in since the look above fails the open
    // instead of being followed.
    if (!last) {
      const int fd = ::openat(cur(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      below.emplace_back(fd);
      continue;
    }
    return ::openat(cur(), c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
}

}  // namespace detail

namespace {

std::atomic<bool> no_openat2{false};

// `rel` opened beneath `dir`: the kernel's own confined lookup where it has
// one, the component walk otherwise.
int open_under(int dir, const std::string& rel, int flags, mode_t mode) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced a ".." step; the lookup is simply retried.
    for (int attempt = 0; attempt < 64; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ENOSYS) return -1;
      no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
    if (!no_openat2.load(std::memory_order_relaxed)) return -1;
  }
  return detail::open_walk(dir, rel, flags, mode);
}

// The components of `resolved` below `root`.
std::vector<std::string> below_root(const stdfs::path& root, const stdfs::path& resolved) {
  if (!under(resolved, root)) escape(resolved, root);
  auto p = resolved.begin();
  for (auto r = root.begin(); r != root.end(); ++r)
    if (!r->empty()) ++p;
  std::vector<std::string> out;
  for (; p != resolved.end(); ++p)
    if (!p->empty() && p->native() != ".") out.push_back(p->native());
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out.empty() ? std::string(".") : out;
}

Fd open_root(const stdfs::path& root) {
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category());
  return fd;
}

[[noreturn]] void fail(int err, const stdfs::path& root, const stdfs::path& resolved) {
  if (err == EXDEV) escape(resolved, root);
  throw std::system_error(err, std::generic_category());
}

}  // namespace

Fd open_beneath(const stdfs::path& root, const stdfs::path& resolved, int flags, mode_t mode) {
  const std::string rel = joined(below_root(root, resolved));
  const Fd dir = open_root(root);
  Fd fd(open_under(dir.get(), rel, flags, mode));
  if (fd.get() < 0) fail(errno, root, resolved);
  return fd;
}

bool exists_beneath(const stdfs::path& root, const stdfs::path& resolved, bool follow) {
  try {
    open_beneath(root, resolved, O_PATH | (follow ? 0 : O_NOFOLLOW));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void make_dirs_beneath(const stdfs::path& root, const stdfs::path& resolved) {
  const std::vector<std::string> parts = below_root(root, resolved);
  Fd cur = open_root(root);
  for (const std::string& name : parts) {
    constexpr int kDir = O_PATH | O_DIRECTORY;
    Fd next(open_under(cur.get(), name, kDir, 0));
    if (next.get() < 0 && errno == ENOENT) {
      // Made inside the parent already held, so no swap above it matters.
      if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, root, resolved);
      next = Fd(open_under(cur.get(), name, kDir, 0));
    }
    if (next.get() < 0) fail(errno, root, resolved);
    cur = std::move(next);
  }
}

void write_file(const stdfs::path& root, const stdfs::path& resolved, std::string_view bytes, WriteMode mode) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW;
  flags |= mode == WriteMode::CreateNew ? O_EXCL : O_TRUNC;
  Fd f = open_beneath(root, resolved, flags, 0666);
  const int fd = f.get();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(f.release()) != 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace qv::fs
