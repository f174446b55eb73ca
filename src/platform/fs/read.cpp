#include "fs/read.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/fd.hpp"
#include "text/unicode.hpp"

namespace qv::fs {

IoError IoError::from_errno(int err) {
  // strerror_r in its GNU form may return a static string instead of filling buf.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError(fmt::format("{} (os error {})", text, err), err);
}

std::string read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) throw IoError::from_errno(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw IoError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) throw IoError::from_errno(EISDIR);
  std::string out;
  // The size is a hint only: FIFOs and growing files read on until EOF.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_to_string(const std::filesystem::path& path) {
  std::string bytes = read_file(path);
  if (!text::is_valid_utf8(bytes)) throw IoError("stream did not contain valid UTF-8", 0);
  return bytes;
}

std::string path_text(const std::filesystem::path& path) { return text::to_utf8_lossy(path.native()); }

}  // namespace qv::fs
