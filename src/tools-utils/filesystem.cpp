#include "tools-utils/filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "fs/sandbox.hpp"
#include "rt/blocking.hpp"
#include "text/unicode.hpp"
#include "tools-utils/helpers.hpp"
#include "tools-utils/list_directory.hpp"

namespace qv::tools {

namespace {

namespace stdfs = std::filesystem;

std::string shown(const stdfs::path& p) { return text::to_utf8_lossy(p.native()); }
std::string os_text(int err) { return std::system_category().message(err); }

core::Json path_prop(const char* description) { return {{"type", "string"}, {"description", description}}; }

// A blocking step whose task failed to complete is "join: {}".
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking_step(F fn) {
  try {
    co_return co_await rt::blocking(std::move(fn));
  } catch (const qv::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw qv::Error::other(fmt::format("join: {}", e.what()));
  }
}

}  // namespace

FsRoot FsRoot::make(std::string_view path) {
  std::error_code ec;
  stdfs::path canon = stdfs::canonical(stdfs::path(std::string(path)), ec);
  if (ec) throw qv::Error::other(fmt::format("FsRoot: cannot canonicalize {}: {}", path, ec.message()));
  if (!stdfs::is_directory(canon, ec))
    throw qv::Error::other(fmt::format("FsRoot: {} is not a directory", shown(canon)));
  return FsRoot(std::move(canon));
}

ReadResult read_regular_file(const stdfs::path& root, const stdfs::path& resolved, std::uint64_t max_bytes) {
  using Stage = FileReadError::Stage;
  fs::Fd f;
  try {
    f = fs::open_beneath(root, resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const std::system_error& e) {
    throw FileReadError{Stage::Open, e.code().value()};
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) throw FileReadError{Stage::Open, errno};
  if (S_ISDIR(st.st_mode)) throw FileReadError{Stage::IsDirectory, EISDIR};
  if (!S_ISREG(st.st_mode)) throw FileReadError{Stage::NotRegular};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) throw FileReadError{Stage::TooLarge, 0, size};
  std::string out;
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  const std::uint64_t limit = max_bytes + 1;  // one past the cap tells a file that grew
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, out.size() * 2 + 4096)));
    }
    const ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileReadError{Stage::Read, errno};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (got > max_bytes) throw FileReadError{Stage::TooLarge, 0, got};
  return {size, std::move(out)};
}

namespace {

ReadResult read_text(const stdfs::path& root, const stdfs::path& path, std::uint64_t max_bytes) {
  using Stage = FileReadError::Stage;
  try {
    ReadResult r = read_regular_file(root, path, max_bytes);
    if (!text::is_valid_utf8(r.bytes))
      throw qv::Error::other(fmt::format("read {}: stream did not contain valid UTF-8", shown(path)));
    return r;
  } catch (const FileReadError& e) {
    switch (e.stage) {
      case Stage::Open: throw qv::Error::other(fmt::format("stat {}: {}", shown(path), os_text(e.os_error)));
      case Stage::IsDirectory:
      case Stage::Read: throw qv::Error::other(fmt::format("read {}: {}", shown(path), os_text(e.os_error)));
      case Stage::NotRegular: throw qv::Error::other(fmt::format("read {}: not a regular file", shown(path)));
      case Stage::TooLarge:
        throw qv::Error::invalid_input(fmt::format("file too large: {} bytes > max_bytes={}", e.size, max_bytes));
    }
    throw;
  }
}

}  // namespace

core::ToolSchema ReadFileTool::schema() const {
  return {"read_file",
          "Read a UTF-8 text file from the sandbox. Path is relative to the sandbox root. Refuses files larger than "
          "max_bytes.",
          {{"type", "object"},
           {"properties", {{"path", path_prop("Relative path under the sandbox root.")}}},
           {"required", {"path"}}}};
}

asio::awaitable<core::Json> ReadFileTool::call(core::Json arguments) const {
  const std::string* requested = string_member(arguments, "path");
  if (!requested) throw qv::Error::invalid_input("read_file: missing `path`");
  stdfs::path resolved = fs::sandbox_resolve_path(root_.path(), *requested);
  const std::uint64_t cap = max_bytes_;
  auto read = [root = root_.path(), resolved, cap] { return read_text(root, resolved, cap); };
  ReadResult r = co_await blocking_step(std::move(read));
  co_return core::Json{{"bytes", r.size}, {"content", std::move(r.bytes)}, {"path", *requested}};
}

core::ToolSchema WriteFileTool::schema() const {
  return {"write_file",
          "Write a UTF-8 text file inside the sandbox. By default refuses to overwrite an existing file; set "
          "overwrite=true to replace.",
          {{"type", "object"},
           {"properties",
            {{"path", path_prop("Relative path under the sandbox root.")},
             {"content", path_prop("File contents (UTF-8).")},
             {"overwrite",
              {{"type", "boolean"}, {"description", "Allow overwriting an existing file (default false)."},
               {"default", false}}}}},
           {"required", {"path", "content"}}}};
}

asio::awaitable<core::Json> WriteFileTool::call(core::Json arguments) const {
  const std::string* requested = string_member(arguments, "path");
  if (!requested) throw qv::Error::invalid_input("write_file: missing `path`");
  const std::string* content = string_member(arguments, "content");
  if (!content) throw qv::Error::invalid_input("write_file: missing `content`");
  bool overwrite = default_overwrite_;
  if (arguments.is_object())
    if (auto it = arguments.find("overwrite"); it != arguments.end() && it->is_boolean()) overwrite = it->get<bool>();
  stdfs::path resolved = fs::sandbox_resolve_path(root_.path(), *requested);

  // Lambdas are named before co_await: g++ 12 mishandles lambda temporaries there.
  const stdfs::path& root = root_.path();
  auto exists = [root, resolved] { return fs::exists_beneath(root, resolved, true); };
  const bool existed = co_await blocking_step(std::move(exists));
  if (existed && !overwrite)
    throw qv::Error::invalid_input(
        fmt::format("refusing to overwrite existing file: {} (pass overwrite=true)", shown(resolved)));
  // The root itself needs no parent: it exists, and what is above it is
  // not ours.
  if (resolved != root) {
    auto mkdirs = [root, parent = resolved.parent_path()] {
      try {
        fs::make_dirs_beneath(root, parent);
      } catch (const std::system_error& e) {
        throw qv::Error::other(fmt::format("mkdir: {}", e.code().message()));
      }
      return true;
    };
    co_await blocking_step(std::move(mkdirs));
  }
  const std::string bytes = *content;
  auto write = [root, resolved, bytes, overwrite] {
    // Without overwrite the file is created exclusively: one that appeared
    // since the check is never replaced.
    try {
      fs::write_file(root, resolved, bytes, overwrite ? fs::WriteMode::Replace : fs::WriteMode::CreateNew);
    } catch (const std::system_error& e) {
      if (!overwrite && e.code().value() == EEXIST)
        throw qv::Error::invalid_input(
            fmt::format("refusing to overwrite existing file: {} (pass overwrite=true)", shown(resolved)));
      throw qv::Error::other(fmt::format("write {}: {}", shown(resolved), e.code().message()));
    }
    return true;
  };
  co_await blocking_step(std::move(write));
  co_return core::Json{{"bytes_written", content->size()}, {"overwritten", existed}, {"path", *requested}};
}

core::ToolSchema ListDirectoryTool::schema() const {
  return {"list_directory",
          "List the immediate contents of a directory inside the sandbox. Returns one entry per file/dir with name + "
          "kind. Pass '.' to list the sandbox root.",
          {{"type", "object"},
           {"properties",
            {{"path",
              {{"type", "string"}, {"description", "Directory path relative to the sandbox root."}, {"default", "."}}}}}}};
}

asio::awaitable<core::Json> ListDirectoryTool::call(core::Json arguments) const {
  const std::string* given = string_member(arguments, "path");
  const std::string requested = given ? *given : std::string(".");
  stdfs::path resolved = fs::sandbox_resolve_path(root_.path(), requested);
  auto list = [root = root_.path(), resolved] {
    try {
      return list_directory_entries(fs::open_beneath(root, resolved, O_RDONLY | O_DIRECTORY));
    } catch (const std::system_error& e) {
      throw qv::Error::other(fmt::format("read_dir {}: {}", shown(resolved), e.code().message()));
    }
  };
  auto entries = co_await blocking_step(std::move(list));
  core::Json out = core::Json::array();
  for (auto& e : entries) out.push_back({{"kind", std::move(e.kind)}, {"name", std::move(e.name)}});
  co_return core::Json{{"entries", std::move(out)}, {"path", requested}};
}

}  // namespace qv::tools
