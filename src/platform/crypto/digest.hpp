// Message digests over OpenSSL's EVP interface, and HMAC-SHA-256 built on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// SHA-1 is here only for name-based UUIDs; never use it for anything that
// needs collision resistance.
Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for data that arrives in pieces. Not copyable; one
// object per thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view data);
  // Returns the digest and resets the object for a new message.
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX*
};

}  // namespace qv::crypto
