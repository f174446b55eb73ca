#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "cpu/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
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

inline std::uint32_t load_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The state lives in sixteen locals so the rounds stay in registers; the
// message schedule is applied by index instead of permuting a copy. `R` gives
// the rotations, so one text serves a word (scalar) and four words (lanes).
#define QV_BLAKE3_G(R, a, b, c, d, mx, my) \
  a = a + b + (mx);                        \
  d = R::r16(d ^ a);                       \
  c = c + d;                               \
  b = R::r12(b ^ c);                       \
  a = a + b + (my);                        \
  d = R::r8(d ^ a);                        \
  c = c + d;                               \
  b = R::r7(b ^ c);

// One round over the state s0..s15 and message m in the order w.
#define QV_BLAKE3_ROUND(R, w)                              \
  QV_BLAKE3_G(R, s0, s4, s8, s12, m[w[0]], m[w[1]])        \
  QV_BLAKE3_G(R, s1, s5, s9, s13, m[w[2]], m[w[3]])        \
  QV_BLAKE3_G(R, s2, s6, s10, s14, m[w[4]], m[w[5]])       \
  QV_BLAKE3_G(R, s3, s7, s11, s15, m[w[6]], m[w[7]])       \
  QV_BLAKE3_G(R, s0, s5, s10, s15, m[w[8]], m[w[9]])       \
  QV_BLAKE3_G(R, s1, s6, s11, s12, m[w[10]], m[w[11]])     \
  QV_BLAKE3_G(R, s2, s7, s8, s13, m[w[12]], m[w[13]])      \
  QV_BLAKE3_G(R, s3, s4, s9, s14, m[w[14]], m[w[15]])

struct WordRot {
  static std::uint32_t r16(std::uint32_t x) { return rotr(x, 16); }
  static std::uint32_t r12(std::uint32_t x) { return rotr(x, 12); }
  static std::uint32_t r8(std::uint32_t x) { return rotr(x, 8); }
  static std::uint32_t r7(std::uint32_t x) { return rotr(x, 7); }
};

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
  for (int i = 0; i < 16; ++i) m[i] = load_le(block + 4 * i);
  std::uint32_t s0 = cv[0], s1 = cv[1], s2 = cv[2], s3 = cv[3], s4 = cv[4], s5 = cv[5], s6 = cv[6], s7 = cv[7];
  std::uint32_t s8 = kIv[0], s9 = kIv[1], s10 = kIv[2], s11 = kIv[3];
  std::uint32_t s12 = static_cast<std::uint32_t>(counter), s13 = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t s14 = block_len, s15 = flags;
  for (const auto& w : kSchedule) {
    QV_BLAKE3_ROUND(WordRot, w)
  }
  return {s0 ^ s8,  s1 ^ s9,  s2 ^ s10, s3 ^ s11, s4 ^ s12, s5 ^ s13, s6 ^ s14, s7 ^ s15,
          s8 ^ cv[0], s9 ^ cv[1], s10 ^ cv[2], s11 ^ cv[3], s12 ^ cv[4], s13 ^ cv[5], s14 ^ cv[6], s15 ^ cv[7]};
}

// Four whole chunks at once, one per vector lane: the rounds are the ones
// above on lanes of four words (plain SSE2 on x86-64, and what the target
// offers elsewhere). Long key texts span several chunks, and a single
// chunk's blocks depend on each other, so this is where the speed is.
constexpr std::size_t kLanes = 4;
using Lanes = std::uint32_t __attribute__((vector_size(16)));
using LaneBytes = std::uint8_t __attribute__((vector_size(16)));

inline Lanes rotr(Lanes x, int n) { return (x >> n) | (x << (32 - n)); }

// Rotations by shifts: what every target has.
struct ShiftRot {
  static Lanes r16(Lanes x) { return rotr(x, 16); }
  static Lanes r12(Lanes x) { return rotr(x, 12); }
  static Lanes r8(Lanes x) { return rotr(x, 8); }
  static Lanes r7(Lanes x) { return rotr(x, 7); }
};

// Rotations by whole bytes as one byte shuffle (where the target has one).
// __builtin_shufflevector, since clang has no __builtin_shuffle.
struct ShuffleRot : ShiftRot {
  static Lanes r16(Lanes x) {
    const auto b = reinterpret_cast<LaneBytes>(x);
    return reinterpret_cast<Lanes>(__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static Lanes r8(Lanes x) {
    const auto b = reinterpret_cast<LaneBytes>(x);
    return reinterpret_cast<Lanes>(__builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
};

// Word i of block b of each of the four chunks, one chunk per lane.
[[gnu::always_inline]] inline void load_lanes(const std::uint8_t* const* chunk, std::size_t b, Lanes* m) {
  if constexpr (std::endian::native == std::endian::little) {
    // Four words of each chunk per load, then a 4x4 transpose per group.
    for (int g = 0; g < 4; ++g) {
      Lanes r[4];
      for (int l = 0; l < 4; ++l) std::memcpy(&r[l], chunk[l] + b * 64 + 16 * static_cast<std::size_t>(g), 16);
      const Lanes t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
      const Lanes t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
      const Lanes t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
      const Lanes t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
      m[4 * g + 0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      m[4 * g + 1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      m[4 * g + 2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      m[4 * g + 3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
  } else {
    for (int i = 0; i < 16; ++i) {
      const std::size_t at = b * 64 + 4 * static_cast<std::size_t>(i);
      m[i] = Lanes{load_le(chunk[0] + at), load_le(chunk[1] + at), load_le(chunk[2] + at), load_le(chunk[3] + at)};
    }
  }
}

inline Lanes splat(std::uint32_t v) { return Lanes{v, v, v, v}; }

// One compression in each lane, from chaining values `cv` and message `m`:
// the first eight words of each output into `next` (which may be `cv`).
template <class R>
[[gnu::always_inline]] inline void compress_lanes(const Lanes* cv, const Lanes* m, Lanes lo, Lanes hi,
                                                  Lanes block_len, Lanes flags, Lanes* next) {
  Lanes s0 = cv[0], s1 = cv[1], s2 = cv[2], s3 = cv[3], s4 = cv[4], s5 = cv[5], s6 = cv[6], s7 = cv[7];
  Lanes s8 = splat(kIv[0]), s9 = splat(kIv[1]), s10 = splat(kIv[2]), s11 = splat(kIv[3]);
  Lanes s12 = lo, s13 = hi, s14 = block_len, s15 = flags;
  for (const auto& w : kSchedule) {
    QV_BLAKE3_ROUND(R, w)
  }
  next[0] = s0 ^ s8, next[1] = s1 ^ s9, next[2] = s2 ^ s10, next[3] = s3 ^ s11;
  next[4] = s4 ^ s12, next[5] = s5 ^ s13, next[6] = s6 ^ s14, next[7] = s7 ^ s15;
}

// The chaining values of the n (1..4) chunks at `in`, numbered from `counter`.
template <class R>
[[gnu::always_inline]] inline void hash_chunks_with(const std::uint8_t* in, std::size_t n, std::uint64_t counter,
                                                    Words8* out) {
  const std::uint8_t* chunk[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) chunk[l] = in + (l < n ? l : 0) * kChunkLen;
  Lanes cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = splat(kIv[i]);
  const Lanes lo = {static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter + 1),
                    static_cast<std::uint32_t>(counter + 2), static_cast<std::uint32_t>(counter + 3)};
  const Lanes hi = {static_cast<std::uint32_t>(counter >> 32), static_cast<std::uint32_t>((counter + 1) >> 32),
                    static_cast<std::uint32_t>((counter + 2) >> 32), static_cast<std::uint32_t>((counter + 3) >> 32)};
  for (std::size_t b = 0; b < kChunkLen / 64; ++b) {
    Lanes m[16];
    load_lanes(chunk, b, m);
    const std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b + 1 == kChunkLen / 64 ? kChunkEnd : 0);
    compress_lanes<R>(cv, m, lo, hi, splat(64), splat(flags), cv);
  }
  for (std::size_t l = 0; l < n; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = cv[i][l];
}

void hash_chunks_plain(const std::uint8_t* in, std::size_t n, std::uint64_t counter, Words8* out) {
  hash_chunks_with<ShiftRot>(in, n, counter, out);
}

using HashChunks = void (*)(const std::uint8_t*, std::size_t, std::uint64_t, Words8*);
#if defined(QV_HAS_AVX2_KERNELS)
QV_AVX2 void hash_chunks_avx2(const std::uint8_t* in, std::size_t n, std::uint64_t counter, Words8* out) {
  hash_chunks_with<ShuffleRot>(in, n, counter, out);
}
const HashChunks hash_chunks_best = cpu::pick<HashChunks>(&hash_chunks_avx2, &hash_chunks_plain);
#else
const HashChunks hash_chunks_best = &hash_chunks_plain;
#endif

// Tests ask for the portable lanes to check them on every processor.
std::atomic<bool> g_portable_lanes{false};

void hash_chunks(const std::uint8_t* in, std::size_t n, std::uint64_t counter, Words8* out) {
  (g_portable_lanes.load(std::memory_order_relaxed) ? &hash_chunks_plain : hash_chunks_best)(in, n, counter, out);
}

// Bytes [at, at + 64) of head followed by tail, zero past their end.
void fill_block(std::string_view head, std::string_view tail, std::size_t at, std::uint8_t* block) {
  std::memset(block, 0, 64);
  std::size_t filled = 0;
  if (at < head.size()) {
    filled = std::min<std::size_t>(64, head.size() - at);
    std::memcpy(block, head.data() + at, filled);
  }
  if (filled == 64) return;
  const std::size_t from = at + filled - head.size();
  if (from < tail.size()) std::memcpy(block + filled, tail.data() + from, std::min(64 - filled, tail.size() - from));
}

// The digests of n (1..4) messages head + tails[i], each at most one chunk
// long, one message per lane: every message is its own root chunk, so a
// lane ends at its own last block and keeps its state while others go on.
template <class R>
[[gnu::always_inline]] inline void hash_roots_with(std::string_view head, const std::string_view* tails, std::size_t n,
                                                   std::array<std::uint8_t, 32>* out) {
  std::size_t len[kLanes], blocks[kLanes], most = 1;
  for (std::size_t l = 0; l < kLanes; ++l) {
    len[l] = head.size() + tails[l < n ? l : 0].size();
    blocks[l] = std::max<std::size_t>(1, (len[l] + 63) / 64);
    most = std::max(most, blocks[l]);
  }
  Lanes cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = splat(kIv[i]);
  alignas(16) std::uint8_t buf[kLanes][64];
  const std::uint8_t* lane[kLanes] = {buf[0], buf[1], buf[2], buf[3]};
  for (std::size_t b = 0; b < most; ++b) {
    Lanes block_len, flags, live;
    for (std::size_t l = 0; l < kLanes; ++l) {
      fill_block(head, tails[l < n ? l : 0], 64 * b, buf[l]);
      const bool last = b + 1 == blocks[l];
      block_len[l] = static_cast<std::uint32_t>(last ? len[l] - 64 * b : 64);
      flags[l] = (b == 0 ? kChunkStart : 0) | (last ? kChunkEnd | kRoot : 0);
      live[l] = b < blocks[l] ? ~0u : 0u;
    }
    Lanes m[16];
    load_lanes(lane, 0, m);
    Lanes next[8];
    compress_lanes<R>(cv, m, splat(0), splat(0), block_len, flags, next);
    for (int i = 0; i < 8; ++i) cv[i] = (next[i] & live) | (cv[i] & ~live);
  }
  for (std::size_t l = 0; l < n; ++l)
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b) out[l][4 * i + b] = static_cast<std::uint8_t>(cv[i][l] >> (8 * b));
}

void hash_roots_plain(std::string_view head, const std::string_view* tails, std::size_t n,
                      std::array<std::uint8_t, 32>* out) {
  hash_roots_with<ShiftRot>(head, tails, n, out);
}

using HashRoots = void (*)(std::string_view, const std::string_view*, std::size_t, std::array<std::uint8_t, 32>*);
#if defined(QV_HAS_AVX2_KERNELS)
QV_AVX2 void hash_roots_avx2(std::string_view head, const std::string_view* tails, std::size_t n,
                             std::array<std::uint8_t, 32>* out) {
  hash_roots_with<ShuffleRot>(head, tails, n, out);
}
const HashRoots hash_roots_best = cpu::pick<HashRoots>(&hash_roots_avx2, &hash_roots_plain);
#else
const HashRoots hash_roots_best = &hash_roots_plain;
#endif

void hash_roots(std::string_view head, const std::string_view* tails, std::size_t n,
                std::array<std::uint8_t, 32>* out) {
  (g_portable_lanes.load(std::memory_order_relaxed) ? &hash_roots_plain : hash_roots_best)(head, tails, n, out);
}

#undef QV_BLAKE3_ROUND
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
    // From a chunk boundary, whole chunks that more input follows (so none
    // of them is the root) go four at a time.
    if (chunk_.length() == 0 && left > kChunkLen) {
      const std::size_t n = std::min(kLanes, (left - 1) / kChunkLen);
      Words8 cvs[kLanes];
      hash_chunks(in, n, chunk_.counter, cvs);
      for (std::size_t i = 0; i < n; ++i) push_chunk_cv(cvs[i], chunk_.counter + i + 1);
      chunk_.counter += n;
      in += n * kChunkLen;
      left -= n * kChunkLen;
      continue;
    }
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

void blake3_each(std::string_view head, std::span<const std::string_view> tails, std::array<std::uint8_t, 32>* out) {
  // Messages that fit one chunk are gathered four at a time; longer ones
  // take the hasher.
  std::string_view group[kLanes];
  std::size_t at[kLanes];
  std::size_t n = 0;
  std::array<std::uint8_t, 32> got[kLanes];
  auto flush = [&] {
    hash_roots(head, group, n, got);
    for (std::size_t l = 0; l < n; ++l) out[at[l]] = got[l];
    n = 0;
  };
  for (std::size_t i = 0; i < tails.size(); ++i) {
    if (head.size() + tails[i].size() > kChunkLen) {
      Blake3 h;
      h.update(head);
      h.update(tails[i]);
      out[i] = h.digest();
      continue;
    }
    group[n] = tails[i];
    at[n] = i;
    if (++n == kLanes) flush();
  }
  if (n > 0) flush();
}

namespace testing {
void use_portable_lanes(bool on) noexcept { g_portable_lanes.store(on, std::memory_order_relaxed); }
}  // namespace testing

std::string Blake3::hex() const {
  const auto d = digest();
  return hex_lower(d);
}

}  // namespace qv::crypto
