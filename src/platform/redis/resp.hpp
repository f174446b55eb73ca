// RESP2/RESP3 replies and command encoding. The reader trusts no length from
// the peer: bulk strings over 512 MiB, aggregates over a million elements and
// nesting over 32 levels are protocol violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::redis {

struct Reply {
  enum class Type : std::uint8_t { Nil, Status, Error, Integer, Bulk, Array, Map, Set, Push, Double, Boolean, BigNumber, Verbatim };
  Type type = Type::Nil;
  std::string text;  // status, error, bulk, verbatim, double and big-number text
  std::int64_t integer = 0;
  std::vector<Reply> elements;  // arrays, sets, pushes; maps as key, value, key, value

  bool is_string() const noexcept { return type == Type::Bulk || type == Type::Status || type == Type::Verbatim; }
};

inline constexpr std::size_t kMaxBulk = std::size_t{512} << 20;
inline constexpr std::size_t kMaxElements = std::size_t{1} << 20;
inline constexpr std::size_t kMaxDepth = 32;

// Parses one reply from the front of `data`: nullopt when more bytes are
// needed, otherwise the reply with `consumed` set. Throws RedisError
// (ParseError) on a violation; attributes are skipped.
std::optional<Reply> parse_reply(std::string_view data, std::size_t& consumed);

std::string encode_command(const std::vector<std::string>& args);

}  // namespace qv::redis
