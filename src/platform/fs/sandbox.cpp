#include "fs/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void write_file(const stdfs::path& path, std::string_view bytes, WriteMode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= mode == WriteMode::CreateNew ? O_EXCL : O_TRUNC;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace qv::fs
