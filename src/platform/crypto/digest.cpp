#include "crypto/digest.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "error/error.hpp"

namespace qv::crypto {
namespace {

// Explicitly fetched digests: OpenSSL 3 otherwise repeats the provider
// look-up on every initialisation.
const EVP_MD* md_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw InternalFault("crypto: SHA256 unavailable");
  return md;
}

const EVP_MD* md_sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (md == nullptr) throw InternalFault("crypto: SHA1 unavailable");
  return md;
}

// One context per thread, initialised afresh for each message: creating a
// context costs more than hashing a short message.
EVP_MD_CTX* thread_ctx() {
  struct Owned {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Owned() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Owned owned;
  if (owned.ctx == nullptr) throw InternalFault("crypto: digest context unavailable");
  return owned.ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, const void* data, std::size_t len) {
  EVP_MD_CTX* ctx = thread_ctx();
  std::array<std::uint8_t, N> out{};
  unsigned int out_len = 0;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data, len) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &out_len) != 1 || out_len != N) {
    throw InternalFault("crypto: digest failed");
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> two_part(const EVP_MD* md, std::span<const std::uint8_t> a,
                                     std::span<const std::uint8_t> b) {
  EVP_MD_CTX* ctx = thread_ctx();
  std::array<std::uint8_t, N> out{};
  unsigned int out_len = 0;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &out_len) != 1 ||
      out_len != N) {
    throw InternalFault("crypto: digest failed");
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  return one_shot<32>(md_sha256(), data.data(), data.size());
}
Sha256Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  return one_shot<20>(md_sha1(), data.data(), data.size());
}
Sha1Digest sha1(std::string_view data) { return sha1(bytes_of(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw InternalFault("crypto: digest init failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (ctx_ == nullptr) throw InternalFault("crypto: use of a moved-from digest");
  if (!data.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw InternalFault("crypto: digest update failed");
  }
  return *this;
}

Sha256& Sha256::update(std::string_view data) { return update(bytes_of(data)); }

Sha256Digest Sha256::finish() {
  if (ctx_ == nullptr) throw InternalFault("crypto: use of a moved-from digest");
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Sha256Digest out{};
  unsigned int out_len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &out_len) != 1 || out_len != out.size() ||
      EVP_DigestInit_ex(ctx, md_sha256(), nullptr) != 1) {
    throw InternalFault("crypto: digest final failed");
  }
  return out;
}

// RFC 2104 over SHA-256 (block size 64).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> block{};
  if (key.size() > kBlock) {
    const auto hashed = sha256(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> ipad{};
  std::array<std::uint8_t, kBlock> opad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
    opad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5c);
  }
  const auto inner = two_part<32>(md_sha256(), ipad, data);
  return two_part<32>(md_sha256(), opad, inner);
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(bytes_of(key), bytes_of(data));
}

}  // namespace qv::crypto
