// A failure of the Redis client: a description, the name of its kind and an
// optional detail, rendered "{description}- {kind}" or
// "{description} - {kind}: {detail}". Never carries a URL or a password.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace qv::redis {

class RedisError : public std::exception {
 public:
  RedisError(std::string_view description, std::string_view kind) {
    text_.append(description).append("- ").append(kind);
  }
  RedisError(std::string_view description, std::string_view kind, std::string_view detail) {
    text_.append(description).append(" - ").append(kind).append(": ").append(detail);
  }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

inline RedisError config_error(std::string_view description) { return RedisError(description, "InvalidClientConfig"); }
inline RedisError config_error(std::string_view description, std::string_view detail) {
  return RedisError(description, "InvalidClientConfig", detail);
}
inline RedisError io_error(std::string_view description) { return RedisError(description, "IoError"); }
inline RedisError parse_error(std::string_view detail) { return RedisError("Invalid reply", "ParseError", detail); }
inline RedisError type_error(std::string_view detail) {
  return RedisError("Response type not compatible", "TypeError", detail);
}

}  // namespace qv::redis
