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

// The state lives in sixteen locals so the rounds stay in registers; the
// message schedule is applied by index instead of permuting a copy.
#define QV_BLAKE3_G(a, b, c, d, mx, my) \
  a = a + b + (mx);                     \
  d = rotr(d ^ a, 16);                  \
  c = c + d;                            \
  b = rotr(b ^ c, 12);                  \
  a = a + b + (my);                     \
  d = rotr(d ^ a, 8);                   \
  c = c + d;                            \
  b = rotr(b ^ c, 7);

// The message word order of each of the 7 rounds (the permutation applied
// round after round).
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> out{};
  std::array<std::uint8_t, 16> order{};
  for (int i = 0; i < 16; ++i) order[i] = static_cast<std::uint8_t>(i);
  for (int r = 0; r < 7; ++r) {
    out[r] = order;
    std::array<std::uint8_t, 16> next{};
    for (int i = 0; i < 16; ++i) next[i] = order[kPermutation[i]];
    order = next;
  }
  return out;
}();

std::array<std::uint32_t, 16> compress(const Words8& cv, const std::uint8_t* block, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    m[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
  std::uint32_t s0 = cv[0], s1 = cv[1], s2 = cv[2], s3 = cv[3], s4 = cv[4], s5 = cv[5], s6 = cv[6], s7 = cv[7];
  std::uint32_t s8 = kIv[0], s9 = kIv[1], s10 = kIv[2], s11 = kIv[3];
  std::uint32_t s12 = static_cast<std::uint32_t>(counter), s13 = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t s14 = block_len, s15 = flags;
  for (const auto& w : kSchedule) {
    QV_BLAKE3_G(s0, s4, s8, s12, m[w[0]], m[w[1]])
    QV_BLAKE3_G(s1, s5, s9, s13, m[w[2]], m[w[3]])
    QV_BLAKE3_G(s2, s6, s10, s14, m[w[4]], m[w[5]])
    QV_BLAKE3_G(s3, s7, s11, s15, m[w[6]], m[w[7]])
    QV_BLAKE3_G(s0, s5, s10, s15, m[w[8]], m[w[9]])
    QV_BLAKE3_G(s1, s6, s11, s12, m[w[10]], m[w[11]])
    QV_BLAKE3_G(s2, s7, s8, s13, m[w[12]], m[w[13]])
    QV_BLAKE3_G(s3, s4, s9, s14, m[w[14]], m[w[15]])
  }
  return {s0 ^ s8,  s1 ^ s9,  s2 ^ s10, s3 ^ s11, s4 ^ s12, s5 ^ s13, s6 ^ s14, s7 ^ s15,
          s8 ^ cv[0], s9 ^ cv[1], s10 ^ cv[2], s11 ^ cv[3], s12 ^ cv[4], s13 ^ cv[5], s14 ^ cv[6], s15 ^ cv[7]};
}
#undef QV_BLAKE3_G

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
