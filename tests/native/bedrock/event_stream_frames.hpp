// Builds event-stream frames for tests, checksums included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crc32.hpp"

namespace qv::providers::bedrock::testing {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// One raw header record: name length, name, type byte, value bytes as given.
inline std::string raw_header(std::string_view name, std::uint8_t type, std::string_view value = {}) {
  std::string h(1, static_cast<char>(name.size()));
  h.append(name);
  h.push_back(static_cast<char>(type));
  h.append(value);
  return h;
}

inline std::string string_header(std::string_view name, std::string_view value) {
  return raw_header(name, 7, be16(static_cast<std::uint16_t>(value.size())) + std::string(value));
}

// A frame with correct lengths and checksums around `headers` (concatenated
// records) and `payload`.
inline std::string frame(std::string_view headers, std::string_view payload) {
  const auto total = static_cast<std::uint32_t>(16 + headers.size() + payload.size());
  std::string f = be32(total) + be32(static_cast<std::uint32_t>(headers.size()));
  f += be32(crypto::crc32(f));
  f.append(headers);
  f.append(payload);
  f += be32(crypto::crc32(f));
  return f;
}

// An event frame as the service sends it.
inline std::string event_frame(std::string_view event_type, std::string_view payload,
                               std::string_view message_type = "event") {
  return frame(string_header(":event-type", event_type) + string_header(":content-type", "application/json") +
                   string_header(":message-type", message_type),
               payload);
}

// An exception frame (":exception-type" names the error).
inline std::string exception_frame(std::string_view exception_type, std::string_view payload) {
  return frame(string_header(":exception-type", exception_type) +
                   string_header(":content-type", "application/json") +
                   string_header(":message-type", "exception"),
               payload);
}

// Lengths and prelude checksum as given, message checksum recomputed: for
// frames whose declared lengths are deliberately wrong.
inline std::string frame_with_lengths(std::uint32_t total, std::uint32_t hlen, std::string_view rest) {
  std::string f = be32(total) + be32(hlen);
  f += be32(crypto::crc32(f));
  f.append(rest);
  return f;
}

}  // namespace qv::providers::bedrock::testing
