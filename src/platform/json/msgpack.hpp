// MessagePack with fixed format choices: every integer, string, array and map
// header in its smallest form, every float as float 64, strings never as bin,
// map entries in the value's (sorted) key order, big-endian multi-byte fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::json::msgpack {

using Bytes = std::vector<std::uint8_t>;

// Low-level writer appending to a byte buffer.
class Encoder {
 public:
  explicit Encoder(Bytes& out) : out_(out) {}

  void nil();
  void boolean(bool v);
  void uint(std::uint64_t v);    // fixint, uint 8/16/32/64
  void sint(std::int64_t v);     // uint forms when >= 0, else negative fixint, int 8/16/32/64
  void f64(double v);            // 0xcb + 8 bytes
  void str(std::string_view v);  // fixstr, str 8/16/32
  void bin(std::span<const std::uint8_t> v);  // bin 8/16/32
  void array_header(std::size_t n);           // fixarray, array 16/32
  void map_header(std::size_t n);             // fixmap, map 16/32
  // A whole JSON value: null nil, booleans, unsigned and signed integers,
  // floats as float 64 (a non-finite one as nil), strings, arrays, objects in
  // key order.
  void value(const nlohmann::json& v);

  Bytes& out() noexcept { return out_; }

 private:
  Bytes& out_;
};

// Appends one JSON value to `out`.
void append(Bytes& out, const nlohmann::json& v);
// One JSON value as new bytes.
Bytes encode(const nlohmann::json& v);

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DecodeOptions {
  // Arrays and maps nested one inside another: this many decode, one more
  // fails.
  unsigned max_depth = 1023;
  // Bytes after the value fail unless allowed.
  bool allow_trailing = false;
};

// Decodes one value into JSON: all integer forms (non-negative ones become
// unsigned, negative ones signed), float 32 (widened) and float 64 (NaN and
// infinities become null, as JSON holds none), str, array, map with string
// keys (a key given twice keeps its last value). Fails on bin, ext, the unused byte 0xc1,
// non-string map keys, invalid UTF-8 in strings, truncated input, too deep
// nesting and trailing bytes.
nlohmann::json decode(std::span<const std::uint8_t> bytes, DecodeOptions options = {});
inline nlohmann::json decode(const Bytes& bytes, DecodeOptions options = {}) {
  return decode(std::span<const std::uint8_t>(bytes.data(), bytes.size()), options);
}

}  // namespace qv::json::msgpack
