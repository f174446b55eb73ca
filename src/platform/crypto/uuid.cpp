#include "crypto/uuid.hpp"

#include <cstring>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"

namespace qv::crypto {
namespace {

void set_version_and_variant(Uuid& u, int version) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr Uuid make(std::uint64_t hi, std::uint64_t lo) {
  Uuid u;
  for (int i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return u;
}

}  // namespace

const Uuid kUuidNamespaceDns = make(0x6ba7b8109dad11d1, 0x80b400c04fd430c8);
const Uuid kUuidNamespaceUrl = make(0x6ba7b8119dad11d1, 0x80b400c04fd430c8);
const Uuid kUuidNamespaceOid = make(0x6ba7b8129dad11d1, 0x80b400c04fd430c8);
const Uuid kUuidNamespaceX500 = make(0x6ba7b8149dad11d1, 0x80b400c04fd430c8);

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t b = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::optional<Uuid> Uuid::parse_any(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) {
    Uuid u;
    for (std::size_t b = 0; b < u.bytes.size(); ++b) {
      const int hi = hex_value(text[2 * b]);
      const int lo = hex_value(text[2 * b + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      u.bytes[b] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse(text.substr(1, 36));
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) return parse(text.substr(kUrn.size()));
  return parse(text);
}

Uuid uuid_v4() {
  Uuid u;
  random_bytes(u.bytes);
  set_version_and_variant(u, 4);
  return u;
}

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.bytes.data()), name_space.bytes.size());
  input.append(name);
  const auto digest = sha1(input);
  Uuid u;
  std::memcpy(u.bytes.data(), digest.data(), u.bytes.size());
  set_version_and_variant(u, 5);
  return u;
}

}  // namespace qv::crypto
