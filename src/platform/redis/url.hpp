// Redis URLs: redis://[user[:password]@]host[:port][/db][?protocol=2|3] and
// rediss:// for TLS. Rejections throw RedisError of kind InvalidClientConfig.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::redis {

struct RedisUrl {
  bool tls = false;
  std::string host;  // brackets of an IPv6 literal removed
  std::uint16_t port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t db = 0;
  int protocol = 2;
};

RedisUrl parse_url(std::string_view url);

}  // namespace qv::redis
