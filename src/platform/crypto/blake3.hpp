// BLAKE3 in its plain hash mode with the standard 32-byte output.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crypto {

class Blake3 {
 public:
  Blake3();
  void update(std::string_view bytes);
  // The 32-byte digest of everything fed so far; the hasher stays usable.
  std::array<std::uint8_t, 32> digest() const;
  // digest() as 64 lower-case hexadecimal characters.
  std::string hex() const;

 private:
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_done = 0;
    std::size_t length() const { return std::size_t{blocks_done} * 64 + block_len; }
  };
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  Chunk chunk_;
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

// The digest of head followed by tails[i] into out[i], for every i: the
// same bytes as Blake3, with messages of at most one chunk (1024 bytes)
// hashed four at a time in vector lanes.
void blake3_each(std::string_view head, std::span<const std::string_view> tails, std::array<std::uint8_t, 32>* out);

namespace testing {
// Whether the lanes (whole chunks, short messages) are the ones every
// target has, even where the processor offers wider instructions (for tests
// of that path).
void use_portable_lanes(bool on) noexcept;
}  // namespace testing

}  // namespace qv::crypto
