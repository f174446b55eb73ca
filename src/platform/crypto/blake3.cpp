#include "crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace qv::crypto {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kChunkLen = 1024;

using Words8 = std::array<std::uint32_t, 8>;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

std::array<std::uint32_t, 16> words_of(const std::uint8_t* block) {
  std::array<std::uint32_t, 16> m{};
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    m[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
  return m;
}

std::array<std::uint32_t, 16> compress(const Words8& cv, const std::uint8_t* block, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
  std::array<std::uint32_t, 16> m = words_of(block);
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      std::array<std::uint32_t, 16> next{};
      for (int i = 0; i < 16; ++i) next[i] = m[kPermutation[i]];
      m = next;
    }
  }
  std::array<std::uint32_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

Words8 first8(const std::array<std::uint32_t, 16>& w) {
  Words8 out{};
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// The inputs of a node's last compression, kept so the root can be marked.
struct Output {
  Words8 cv;
  std::array<std::uint8_t, 64> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;
  Words8 chaining_value() const { return first8(compress(cv, block.data(), counter, block_len, flags)); }
};

Output parent_output(const Words8& left, const Words8& right) {
  Output o{kIv, {}, 0, 64, kParent};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      o.block[4 * i + b] = static_cast<std::uint8_t>(left[i] >> (8 * b));
      o.block[32 + 4 * i + b] = static_cast<std::uint8_t>(right[i] >> (8 * b));
    }
  }
  return o;
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

void Blake3::update(std::string_view bytes) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    if (chunk_.length() == kChunkLen) {
      Output o{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
               kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0)};
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(o.chaining_value(), total);
      chunk_ = Chunk{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    // A full block is compressed only once more input follows: the last
    // block of a chunk carries the end flag.
    if (chunk_.block_len == 64) {
      chunk_.cv = first8(
          compress(chunk_.cv, chunk_.block.data(), chunk_.counter, 64, chunk_.blocks_done == 0 ? kChunkStart : 0));
      ++chunk_.blocks_done;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    const std::size_t take = std::min<std::size_t>(64 - chunk_.block_len, left);
    std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    in += take;
    left -= take;
  }
}

void Blake3::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_.back(), cv).chaining_value();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

std::array<std::uint8_t, 32> Blake3::digest() const {
  Output o{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
           kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0)};
  for (std::size_t i = stack_.size(); i-- > 0;) o = parent_output(stack_[i], o.chaining_value());
  const auto words = compress(o.cv, o.block.data(), 0, o.block_len, o.flags | kRoot);
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  return out;
}

std::string Blake3::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace qv::crypto
