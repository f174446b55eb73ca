// Hex and base64 text forms of byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::crypto {

// Two lowercase hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// The same digits written to out[0, 2 * bytes.size()).
void hex_lower_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

enum class Base64Alphabet : std::uint8_t {
  Standard,  // RFC 4648 section 4: "+/"
  UrlSafe,   // RFC 4648 section 5: "-_"
};

enum class Base64Padding : std::uint8_t {
  Required,   // encode pads; decode demands whole 4-character groups
  Optional,   // encode omits; decode accepts both padded and unpadded text
  Forbidden,  // encode omits; decode rejects "="
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);
std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);

// Strict decoder: no whitespace, no mixed alphabets, and the unused low bits
// of the last symbol must be zero, so every accepted text is canonical. On
// failure returns nullopt and, when `error` is given, a short reason such as
// "invalid byte 0x21 at offset 4".
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         Base64Padding padding = Base64Padding::Required,
                                         std::string* error = nullptr);

}  // namespace qv::crypto
