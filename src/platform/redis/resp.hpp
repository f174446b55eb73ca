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

// Replies taken from a byte stream as it arrives. What is parsed stays
// parsed: an aggregate keeps its finished elements, a bulk string whose
// header was read waits for its bytes, and a header line is searched only
// in the bytes that are new. A reply of n bytes thus costs O(n), however
// the stream splits it.
class ReplyReader {
 public:
  void append(std::string_view bytes);
  // The next whole reply, or nullopt when more bytes are needed. Throws
  // RedisError (ParseError) on a violation, after which only reset() makes
  // the reader usable again. Attributes are skipped.
  std::optional<Reply> next();
  // Forgets every byte and every partial reply.
  void reset();
  // Bytes of the buffer taken so far (since the last reset or compaction).
  std::size_t position() const noexcept { return pos_; }

 private:
  struct Frame {
    Reply reply;
    std::uint64_t remaining = 0;
    bool attribute = false;  // parsed, then dropped: the reply follows it
  };
  struct Blob {
    char tag;
    std::size_t length;
  };
  std::string buf_;
  std::size_t pos_ = 0;      // the first byte not yet taken
  std::size_t scanned_ = 0;  // no line end before here, past pos_
  std::vector<Frame> stack_;
  std::optional<Blob> blob_;  // a bulk header taken, its bytes awaited
};

// Parses one reply from the front of `data`: nullopt when more bytes are
// needed, otherwise the reply with `consumed` set. Throws RedisError
// (ParseError) on a violation; attributes are skipped.
std::optional<Reply> parse_reply(std::string_view data, std::size_t& consumed);

std::string encode_command(const std::vector<std::string>& args);

}  // namespace qv::redis
