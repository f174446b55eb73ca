// RFC 4122 UUIDs: random (version 4) and name-based over SHA-1 (version 5).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::crypto {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
  std::string to_string() const;
  // Accepts only the hyphenated 36-character form, hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Accepts the four usual text forms, hex digits in either case: 32 digits,
  // the hyphenated form, that form in braces, and that form after "urn:uuid:".
  static std::optional<Uuid> parse_any(std::string_view text);

  int version() const { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

Uuid uuid_v4();
Uuid uuid_v5(const Uuid& name_space, std::string_view name);

// The predefined namespaces of RFC 4122 appendix C.
extern const Uuid kUuidNamespaceDns;
extern const Uuid kUuidNamespaceUrl;
extern const Uuid kUuidNamespaceOid;
extern const Uuid kUuidNamespaceX500;

}  // namespace qv::crypto
