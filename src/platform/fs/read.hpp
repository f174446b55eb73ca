// Whole-file reads and paths as text.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qv::fs {

// A failed file operation. what() is the system's message with its code,
// "No such file or directory (os error 2)", or a fixed text such as
// "stream did not contain valid UTF-8" (code 0).
class IoError : public std::runtime_error {
 public:
  IoError(std::string message, int code) : std::runtime_error(std::move(message)), code_(code) {}
  // From an errno value.
  static IoError from_errno(int err);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The file's bytes, read whole.
std::string read_file(const std::filesystem::path& path);
// The file read whole as UTF-8 text; invalid bytes fail with
// "stream did not contain valid UTF-8".
std::string read_to_string(const std::filesystem::path& path);

// The path as given, as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace qv::fs
