#include "crypto/encoding.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qv::crypto {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr auto kStdRev = reverse_table(kStd);
constexpr auto kUrlRev = reverse_table(kUrl);

bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

}  // namespace

namespace {

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// Each nibble's digit: '0' + n, and past 9 the letters' offset on top.
inline Bytes16 hex_digits(Bytes16 n) {
  const auto letter = reinterpret_cast<Bytes16>(n > 9);
  return n + '0' + (letter & ('a' - '0' - 10));
}

}  // namespace

void hex_lower_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
  std::size_t i = 0;
  // Sixteen bytes at a time (digests are keys on hot paths), the two digits
  // of each byte interleaved.
  for (; i + 16 <= bytes.size(); i += 16) {
    Bytes16 b;
    std::memcpy(&b, bytes.data() + i, 16);
    const Bytes16 hi = hex_digits(b >> 4), lo = hex_digits(b & 0x0f);
    const Bytes16 first = __builtin_shufflevector(hi, lo, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const Bytes16 second =
        __builtin_shufflevector(hi, lo, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    std::memcpy(out + 2 * i, &first, 16);
    std::memcpy(out + 2 * i + 16, &second, 16);
  }
  for (; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_lower_to(bytes, out.data());
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string base64_encode(std::span<const std::uint8_t> in, Base64Alphabet alphabet, Base64Padding padding) {
  const char* a = alphabet == Base64Alphabet::Standard ? kStd : kUrl;
  const bool pad = padding == Base64Padding::Required;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, alphabet, padding);
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding,
                                         std::string* error) {
  const auto& rev = alphabet == Base64Alphabet::Standard ? kStdRev : kUrlRev;

  // Split off trailing padding; "=" anywhere else is an invalid byte below.
  std::size_t data_len = text.size();
  std::size_t pad_len = 0;
  while (data_len > 0 && text[data_len - 1] == '=' && pad_len < 2) {
    --data_len;
    ++pad_len;
  }
  if (pad_len > 0 && padding == Base64Padding::Forbidden) {
    fail(error, fmt::format("padding not allowed at offset {}", data_len));
    return std::nullopt;
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t v = rev[c];
    if (v == kInvalid) {
      fail(error, fmt::format("invalid byte 0x{:02x} at offset {}", c, i));
      return std::nullopt;
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  const std::size_t rem = data_len % 4;
  if (rem == 1) {
    fail(error, fmt::format("invalid length {}", text.size()));
    return std::nullopt;
  }
  if (pad_len > 0 || padding == Base64Padding::Required) {
    // Padded text must fill whole groups with exactly the missing symbols.
    const std::size_t want = rem == 0 ? 0 : 4 - rem;
    if (pad_len != want || text.size() % 4 != 0) {
      fail(error, pad_len == 0 ? fmt::format("missing padding, length {}", text.size())
                               : fmt::format("invalid padding at offset {}", data_len));
      return std::nullopt;
    }
  }

  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    fail(error, fmt::format("non-zero trailing bits in symbol at offset {}", data_len - 1));
    return std::nullopt;
  }
  return out;
}

}  // namespace qv::crypto
