// A failure of the Redis client: a description, the name of its kind and an
// optional detail, rendered "{description}- {kind}" or
// "{description} - {kind}: {detail}". Never carries a URL or a password.
#pragma once

#include <exception>
#include <string>

namespace qv::redis {

class RedisError : public std::exception {
 public:
  RedisError(std::string description, std::string kind)
      : text_(std::move(description) + "- " + std::move(kind)) {}
  RedisError(std::string description, std::string kind, std::string detail)
      : text_(std::move(description) + " - " + std::move(kind) + ": " + std::move(detail)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

inline RedisError config_error(std::string description) {
  return RedisError(std::move(description), "InvalidClientConfig");
}
inline RedisError config_error(std::string description, std::string detail) {
  return RedisError(std::move(description), "InvalidClientConfig", std::move(detail));
}
inline RedisError io_error(std::string description) { return RedisError(std::move(description), "IoError"); }
inline RedisError parse_error(std::string detail) { return RedisError("Invalid reply", "ParseError", std::move(detail)); }
inline RedisError type_error(std::string detail) {
  return RedisError("Response type not compatible", "TypeError", std::move(detail));
}

}  // namespace qv::redis
