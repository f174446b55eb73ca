#include "tokenizers/bpe.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <queue>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "cpu/kernels.hpp"
#include "crypto/encoding.hpp"
#include "tokenizers/bpe_data.hpp"

namespace qv::tokenizers {

namespace {

constexpr std::uint32_t kMax = RankTable::kNone;

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t load32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Fixed-size loads only: most keys are a few bytes long.
std::uint64_t hash_bytes(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ull * (n + 1);
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      h = (h ^ load64(p + i)) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    if (i < n) h = (h ^ load64(p + n - 8)) * 0xc4ceb9fe1a85ec53ull;
  } else if (n >= 4) {
    h = (h ^ ((static_cast<std::uint64_t>(load32(p)) << 32) | load32(p + n - 4))) * 0xc4ceb9fe1a85ec53ull;
  } else if (n > 0) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    h = (h ^ (b(0) << 16 | b(n >> 1) << 8 | b(n - 1))) * 0xc4ceb9fe1a85ec53ull;
  }
  return h ^ (h >> 29);
}

// Overlapping fixed-size loads for the short keys that dominate; never reads
// outside either range.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  if (n >= 4 && n < 8) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

// The length of the character a UTF-8 lead byte starts; 0 for a
// continuation byte and for bytes no character starts with.
inline std::size_t char_length(unsigned char b) noexcept {
  return b < 0x80 ? 1 : b < 0xc0 ? 0 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : b < 0xf8 ? 4 : 0;
}

inline bool continues(unsigned char b) noexcept { return (b & 0xc0) == 0x80; }

// Pieces up to this length merge by the plain scan; longer ones (long runs of
// one letter) through a heap, so the cost stays n log n.
constexpr std::size_t kHeapFrom = 96;

// Token boundaries of `piece` after merging: starts[0..m) are the token
// starts, in order.
void merge_quadratic(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts,
                     std::vector<std::uint32_t>& pair_rank) {
  const std::size_t n = piece.size();
  starts.resize(n + 1);
  for (std::size_t i = 0; i <= n; ++i) starts[i] = static_cast<std::uint32_t>(i);
  // pair_rank[i]: rank of token i joined with token i + 1.
  pair_rank.resize(n);
  auto rank_at = [&](std::size_t i) -> std::uint32_t {
    if (i + 2 >= starts.size()) return kMax;
    return ranks.find(piece.substr(starts[i], starts[i + 2] - starts[i]));
  };
  for (std::size_t i = 0; i < n; ++i) pair_rank[i] = rank_at(i);
  for (;;) {
    // The lowest rank by a plain reduction (it vectorises), then its
    // leftmost place.
    const std::size_t pairs = starts.size() - 2;
    std::uint32_t best_rank = kMax;
    for (std::size_t i = 0; i < pairs; ++i) best_rank = std::min(best_rank, pair_rank[i]);
    if (best_rank == kMax) break;
    std::size_t best = 0;
    while (pair_rank[best] != best_rank) ++best;
    starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    pair_rank.erase(pair_rank.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    pair_rank[best] = rank_at(best);
    if (best > 0) pair_rank[best - 1] = rank_at(best - 1);
  }
  starts.pop_back();
}

// Short pieces: each pair's rank and place packed into one key, so that one
// plain min over a fixed array (it vectorises) finds the lowest rank and,
// among equals, the leftmost. Merged-away slots hold the largest key and
// tokens are linked by their starts, so nothing moves.
constexpr std::size_t kPackedBelow = 128;
constexpr unsigned kPlaceBits = 7;

bool packs(const RankTable& ranks, std::size_t n) noexcept {
  return n < kPackedBelow && ranks.max_rank() < (std::uint32_t{1} << (31 - kPlaceBits)) - 1;
}

// The least of n keys, n a multiple of 8; SSE2 has no 32-bit min, so it
// is a compare and a blend (the plain loop stays scalar).
inline std::int32_t min_key(const std::int32_t* key, std::size_t n) noexcept {
#if defined(__SSE2__)
  const auto lesser = [](__m128i a, __m128i b) {
    const __m128i lt = _mm_cmplt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(lt, a), _mm_andnot_si128(lt, b));
  };
  __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(key));
  __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(key + 4));
  for (std::size_t i = 8; i < n; i += 8) {
    lo = lesser(lo, _mm_load_si128(reinterpret_cast<const __m128i*>(key + i)));
    hi = lesser(hi, _mm_load_si128(reinterpret_cast<const __m128i*>(key + i + 4)));
  }
  lo = lesser(lo, hi);
  lo = lesser(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
  lo = lesser(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(lo);
#else
  std::int32_t m = key[0];
  for (std::size_t i = 1; i < n; ++i) m = std::min(m, key[i]);
  return m;
#endif
}

#if defined(__x86_64__)
// AVX2 has the 32-bit min SSE2 lacks: one instruction for eight keys. Out
// of line, so that the rest of the merge stays baseline code.
QV_AVX2 __attribute__((noinline)) std::int32_t min_key_avx2(const std::int32_t* key, std::size_t n) noexcept {
  __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(key));
  for (std::size_t i = 8; i < n; i += 8)
    m = _mm256_min_epi32(m, _mm256_load_si256(reinterpret_cast<const __m256i*>(key + i)));
  __m128i x = _mm_min_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  x = _mm_min_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  x = _mm_min_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(x);
}
#else
std::int32_t min_key_avx2(const std::int32_t* key, std::size_t n) noexcept { return min_key(key, n); }
#endif

template <bool kWide>
void merge_packed_with(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts) {
  constexpr std::int32_t kDead = std::numeric_limits<std::int32_t>::max();
  const std::size_t n = piece.size();
  starts.clear();
  if (n == 0) return;  // min_key reads eight keys, none written
  const std::size_t padded = (n + 7) & ~std::size_t{7};
  alignas(32) std::int32_t key[kPackedBelow];
  std::uint8_t next[kPackedBelow + 1], prev[kPackedBelow];
  for (std::size_t i = 0; i <= n; ++i) next[i] = static_cast<std::uint8_t>(i < n ? i + 1 : n);
  for (std::size_t i = 1; i < n; ++i) prev[i] = static_cast<std::uint8_t>(i - 1);
  const auto key_of = [&](std::size_t i) -> std::int32_t {
    const std::size_t j = next[i];
    if (j >= n) return kDead;
    const std::uint32_t r = ranks.find(piece.substr(i, next[j] - i));
    return r == kMax ? kDead : static_cast<std::int32_t>(r << kPlaceBits | i);
  };
  for (std::size_t i = 0; i < padded; ++i) key[i] = i < n ? key_of(i) : kDead;
  for (;;) {
    const std::int32_t m = kWide ? min_key_avx2(key, padded) : min_key(key, padded);
    if (m == kDead) break;
    const std::size_t i = static_cast<std::size_t>(m) & ((std::size_t{1} << kPlaceBits) - 1);
    const std::size_t j = next[i];
    next[i] = next[j];
    if (next[j] < n) prev[next[j]] = static_cast<std::uint8_t>(i);
    key[j] = kDead;
    key[i] = key_of(i);
    if (i > 0) key[prev[i]] = key_of(prev[i]);
  }
  for (std::size_t i = 0; i < n; i = next[i]) starts.push_back(static_cast<std::uint32_t>(i));
}

using Merge = void (*)(const RankTable&, std::string_view, std::vector<std::uint32_t>&);
const Merge merge_packed = cpu::pick<Merge>(&merge_packed_with<true>, &merge_packed_with<false>);

// A multi-byte character merged alone: the highest rank its merges pass
// through, and whether it ends as one token.
struct CharMerge {
  std::uint32_t last = 0;
  bool whole = false;
};

CharMerge merge_char(const RankTable& ranks, const char* p, std::size_t length) noexcept {
  std::uint8_t at[5] = {0, 1, 2, 3, 4};
  std::size_t tokens = length;
  at[length] = static_cast<std::uint8_t>(length);
  CharMerge out;
  while (tokens > 1) {
    std::uint32_t best = kMax;
    std::size_t where = 0;
    for (std::size_t i = 0; i + 1 < tokens; ++i) {
      const std::uint32_t r = ranks.find(std::string_view(p + at[i], at[i + 2] - at[i]));
      if (r < best) {
        best = r;
        where = i;
      }
    }
    if (best == kMax) break;
    out.last = std::max(out.last, best);
    for (std::size_t i = where + 1; i < tokens; ++i) at[i] = at[i + 1];
    --tokens;
  }
  out.whole = tokens == 1;
  return out;
}

// Pieces of multi-byte characters (CJK, Cyrillic, ...) merge over whole
// characters. When no key that cuts a character occurs over a character,
// its bytes merge with nothing outside it until it is one token, and what
// happens around it waits only for that: so the character takes part as one
// pending node that turns into its token when the least key reaches the
// highest rank its own merges pass through (they run whenever the least
// key outside is above them). Characters a cutting key may reach, and
// those that do not end as one token, take part byte by byte. Nodes are
// packed like merge_packed's, a pending one keyed by that rank.
constexpr std::size_t kCharNodes = 128;

template <bool kWide>
bool merge_chars_with(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts) {
  constexpr std::int32_t kDead = std::numeric_limits<std::int32_t>::max();
  const std::size_t n = piece.size();
  if (n == 0 || n >= 4 * kCharNodes) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(piece[i]); };
  // The characters, and which of them go byte by byte.
  std::uint16_t char_at[kCharNodes + 1];
  bool bytewise[kCharNodes];
  std::size_t chars = 0;
  std::size_t ascii = 0;  // pieces without a multi-byte character take the plain merge
  while (ascii < n && byte(ascii) < 0x80) ++ascii;
  if (ascii == n) return false;
  for (std::size_t p = 0; p < n;) {
    const std::size_t length = char_length(byte(p));
    if (length == 0 || p + length > n || chars == kCharNodes) return false;
    for (std::size_t k = 1; k < length; ++k)
      if (!continues(byte(p + k))) return false;
    bytewise[chars] = false;
    if (p > 0 && ranks.may_cut(byte(p - 1), byte(p))) bytewise[chars - 1] = bytewise[chars] = true;
    char_at[chars++] = static_cast<std::uint16_t>(p);
    p += length;
  }
  char_at[chars] = static_cast<std::uint16_t>(n);
  alignas(32) std::int32_t key[kCharNodes];
  std::uint16_t at[kCharNodes + 1];
  std::uint8_t next[kCharNodes + 1], prev[kCharNodes];
  bool pending[kCharNodes];
  std::size_t m = 0;
  bool any_pending = false;
  for (std::size_t c = 0; c < chars; ++c) {
    const std::size_t p = char_at[c], length = char_at[c + 1] - p;
    if (length > 1 && !bytewise[c]) {
      std::uint32_t last = kMax;
      if (const std::uint32_t* known = ranks.lone_char(piece.data() + p, length)) {
        last = *known;
      } else if (const CharMerge cm = merge_char(ranks, piece.data() + p, length); cm.whole) {
        last = cm.last;
      }
      if (last != kMax) {
        if (m == kCharNodes) return false;
        key[m] = static_cast<std::int32_t>(last << kPlaceBits | m);
        pending[m] = true;
        any_pending = true;
        at[m++] = static_cast<std::uint16_t>(p);
        continue;
      }
    }
    if (m + length > kCharNodes) return false;
    for (std::size_t k = 0; k < length; ++k) {
      pending[m] = false;
      at[m++] = static_cast<std::uint16_t>(p + k);
    }
  }
  // Few whole characters save less than the nodes cost (most CJK in the
  // older tables).
  if (!any_pending || 4 * m > 3 * n) return false;
  at[m] = static_cast<std::uint16_t>(n);
  for (std::size_t i = 0; i <= m; ++i) next[i] = static_cast<std::uint8_t>(i < m ? i + 1 : m);
  for (std::size_t i = 1; i < m; ++i) prev[i] = static_cast<std::uint8_t>(i - 1);
  const auto pair_key = [&](std::size_t i) __attribute__((always_inline)) -> std::int32_t {
    const std::size_t j = next[i];
    if (j >= m || pending[j]) return kDead;
    const std::uint32_t r = ranks.find(piece.substr(at[i], at[next[j]] - at[i]));
    return r == kMax ? kDead : static_cast<std::int32_t>(r << kPlaceBits | i);
  };
  const std::size_t padded = (m + 7) & ~std::size_t{7};
  for (std::size_t i = 0; i < padded; ++i) {
    if (i >= m) {
      key[i] = kDead;
    } else if (!pending[i]) {
      key[i] = pair_key(i);
    }
  }
  for (;;) {
    // A few keys: a plain scan reads the keys just stored without waiting for
    // them as a wide load would.
    std::int32_t least = kDead;
    if (m <= 16) {
      for (std::size_t k = 0; k < m; ++k) least = std::min(least, key[k]);
    } else {
      least = kWide ? min_key_avx2(key, padded) : min_key(key, padded);
    }
    if (least == kDead) break;
    const std::size_t i = static_cast<std::size_t>(least) & ((std::size_t{1} << kPlaceBits) - 1);
    if (pending[i]) {
      pending[i] = false;
    } else {
      const std::size_t j = next[i];
      next[i] = next[j];
      if (next[j] < m) prev[next[j]] = static_cast<std::uint8_t>(i);
      key[j] = kDead;
    }
    key[i] = pair_key(i);
    if (i > 0 && !pending[prev[i]]) key[prev[i]] = pair_key(prev[i]);
  }
  starts.clear();
  for (std::size_t i = 0; i < m; i = next[i]) starts.push_back(at[i]);
  return true;
}

using MergeChars = bool (*)(const RankTable&, std::string_view, std::vector<std::uint32_t>&);
const MergeChars merge_chars_kernel = cpu::pick<MergeChars>(&merge_chars_with<true>, &merge_chars_with<false>);

bool merge_chars(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts) {
  if (!ranks.by_chars() || ranks.max_rank() >= (std::uint32_t{1} << (31 - kPlaceBits)) - 1) return false;
  return merge_chars_kernel(ranks, piece, starts);
}

void merge_heap(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts) {
  const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
  constexpr std::uint32_t kEnd = 0xffffffffu;
  // Node i is the token starting at byte i while it is alive.
  std::vector<std::uint32_t> next(n), prev(n), cur(n, kMax);
  std::vector<bool> alive(n, true);
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? i + 1 : kEnd;
    prev[i] = i > 0 ? i - 1 : kEnd;
  }
  auto end_of = [&](std::uint32_t i) { return next[i] == kEnd ? n : next[i]; };
  auto pair_rank = [&](std::uint32_t i) -> std::uint32_t {
    if (next[i] == kEnd) return kMax;
    const std::uint32_t e = end_of(next[i]);
    return ranks.find(piece.substr(i, e - i));
  };
  using Item = std::pair<std::uint32_t, std::uint32_t>;  // (rank, start): ties go to the leftmost
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (std::uint32_t i = 0; i < n; ++i) {
    cur[i] = pair_rank(i);
    if (cur[i] != kMax) heap.push({cur[i], i});
  }
  while (!heap.empty()) {
    const auto [r, i] = heap.top();
    heap.pop();
    if (!alive[i] || cur[i] != r || next[i] == kEnd) continue;
    const std::uint32_t j = next[i];
    alive[j] = false;
    next[i] = next[j];
    if (next[j] != kEnd) prev[next[j]] = i;
    cur[i] = pair_rank(i);
    if (cur[i] != kMax) heap.push({cur[i], i});
    if (prev[i] != kEnd) {
      const std::uint32_t p = prev[i];
      cur[p] = pair_rank(p);
      if (cur[p] != kMax) heap.push({cur[p], p});
    }
  }
  starts.clear();
  for (std::uint32_t i = 0; i != kEnd && i < n; i = next[i]) starts.push_back(i);
}

// Very long pieces merge block by block, each block's heap staying in the
// caches. A block's merge stands beside the merge so far when the junction
// tokens y, r merge to exactly [y, r] on their own: then no merge of the
// whole joins across the cut (the argument is TextCounter::piece_rest's).
// Where one would, the cut moves left a token at a time, which keeps the
// merge so far exact (a final token start splits a merge into the merges of
// its two sides); after a few tries the rest merges whole.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kBigBlock = 4096;
constexpr std::size_t kBlocksFrom = 16384;

// A piece short enough to merge in one go.
void merge_whole(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts,
                 std::vector<std::uint32_t>& pair_rank) {
  if (merge_chars(ranks, piece, starts)) return;
  if (packs(ranks, piece.size())) {
    merge_packed(ranks, piece, starts);
  } else if (piece.size() >= kHeapFrom) {
    merge_heap(ranks, piece, starts);
  } else {
    merge_quadratic(ranks, piece, starts, pair_rank);
  }
}

// The last few merges of a long piece's blocks and junctions, by their
// bytes: in a run of one byte or a short period (blanks, slashes) the same
// block and the same junction come back at every step, and a merge is a
// function of its bytes alone.
class MergeMemo {
 public:
  // The merge of `part` (a substring of the piece) into `out`.
  void merge(const RankTable& ranks, std::string_view part, std::vector<std::uint32_t>& out) {
    for (const Entry& e : entries_) {
      if (e.bytes.size() == part.size() && !part.empty() &&
          (e.bytes.data() == part.data() || std::memcmp(e.bytes.data(), part.data(), part.size()) == 0)) {
        out.assign(e.starts.begin(), e.starts.end());
        return;
      }
    }
    merge_whole(ranks, part, out, pair_rank_);
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    slot.bytes = part;
    slot.starts.assign(out.begin(), out.end());
  }

 private:
  struct Entry {
    std::string_view bytes;
    std::vector<std::uint32_t> starts;
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
  std::vector<std::uint32_t> pair_rank_;
};

void merge_blocks(const RankTable& ranks, std::string_view piece, std::vector<std::uint32_t>& starts) {
  constexpr int kTries = 12;
  std::vector<std::uint32_t> block, pair_starts;
  MergeMemo blocks, junctions;
  starts.clear();
  const std::size_t n = piece.size();
  // Blocks grow where junctions keep joining on long tokens (runs of one
  // letter), which outgrow small blocks; short ones (white space) that
  // join only move the cut.
  std::size_t length = kBlock;
  for (std::size_t a = 0; a < n;) {
    std::size_t cut = a, b = a, joined = 0;
    bool placed = false;
    int tries = 0;
    for (; tries < kTries && !placed; ++tries) {
      if (tries == 2 && joined * 4 >= length) length = std::min<std::size_t>(length * 4, kBigBlock);
      b = n - a < 2 * length ? n : a + length;
      blocks.merge(ranks, piece.substr(cut, b - cut), block);
      if (starts.empty()) {
        placed = true;
        break;
      }
      const std::size_t y_start = starts.back();
      const std::size_t y = cut - y_start;
      const std::size_t r = (block.size() > 1 ? block[1] : b - cut);
      const std::string_view yr = piece.substr(y_start, y + r);
      if (ranks.find(yr) == kMax) {
        junctions.merge(ranks, yr, pair_starts);
        placed = pair_starts.size() == 2 && pair_starts[1] == y;
      }
      if (!placed) {
        joined = yr.size();
        cut = y_start;
        starts.pop_back();
      }
    }
    if (!placed) {
      merge_heap(ranks, piece.substr(cut), block);
      for (const std::uint32_t s : block) starts.push_back(static_cast<std::uint32_t>(cut + s));
      return;
    }
    for (const std::uint32_t s : block) starts.push_back(static_cast<std::uint32_t>(cut + s));
    if (tries <= 2) length = kBlock;
    a = b;
  }
}

struct Scratch {
  std::vector<std::uint32_t> starts, pair_rank;
};

void merge_into(const RankTable& ranks, std::string_view piece, Scratch& scratch) {
  if (piece.size() >= kBlocksFrom) {
    merge_blocks(ranks, piece, scratch.starts);
  } else {
    merge_whole(ranks, piece, scratch.starts, scratch.pair_rank);
  }
}

struct EncodingFiles {
  const char* key;
  std::string_view name;
};
constexpr EncodingFiles kEncodings[kEncodingCount] = {{"o200k_base", "o200k_base"},
                                                      {"cl100k_base", "cl100k_base"},
                                                      {"p50k_base", "p50k_base"},
                                                      {"p50k_edit", "p50k_edit"},
                                                      {"r50k_base", "r50k_base"}};

}  // namespace

std::string_view encoding_name(Encoding e) noexcept { return kEncodings[static_cast<std::size_t>(e)].name; }

namespace {
constexpr std::size_t kDirectOne = 65536;  // one-byte keys follow the two-byte ones

inline std::uint32_t direct_index(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  return s.size() == 1 ? static_cast<std::uint32_t>(kDirectOne) + b(0) : b(0) | b(1) << 8;
}

// Three to seven bytes and the length in the top byte: never 0.
inline std::uint64_t pack_short(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t k;
  if (n == 3) {
    std::uint16_t lo;
    std::memcpy(&lo, p, 2);
    k = lo | static_cast<std::uint64_t>(static_cast<unsigned char>(p[2])) << 16;
  } else {
    // Two overlapping loads; the shared bytes agree, so or-ing them is exact.
    k = load32(p) | static_cast<std::uint64_t>(load32(p + n - 4)) << (8 * (n - 4));
  }
  return k | static_cast<std::uint64_t>(n) << 56;
}

inline std::uint64_t short_hash(std::uint64_t key) noexcept { return key * 0x9e3779b97f4a7c15ull; }

// The eight hash bits below the slot's; never 0, which marks an empty slot.
inline std::uint8_t short_tag(std::uint64_t h, unsigned shift) noexcept {
  const auto t = static_cast<std::uint8_t>(h >> (shift - 8));
  return t == 0 ? 1 : t;
}
}  // namespace

RankTable::RankTable() : ends_((std::size_t{8} << 16) / 64, 0), cut_pairs_(65536 / 64, 0), direct_(kDirectOne + 256, kNone) { size_short(1024); }

void RankTable::reserve(std::size_t short_keys, std::size_t long_keys) {
  std::size_t cap = 1024;
  while (cap < short_keys * 2) cap <<= 1;
  if (cap > short_slots_.size()) size_short(cap);
  cap = 16;
  while (cap < long_keys * 2) cap <<= 1;
  if (cap > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old)
      if (s.length != 0) place(s, hash_bytes(std::string_view(arena_).substr(s.offset, s.length)));
  }
}

void RankTable::place(const Slot& slot, std::uint64_t hash) {
  std::size_t i = hash & mask_;
  while (slots_[i].length != 0) i = (i + 1) & mask_;
  slots_[i] = slot;
}

void RankTable::size_short(std::size_t cap) {
  std::vector<std::uint8_t> tags = std::move(short_tags_);
  std::vector<ShortSlot> old = std::move(short_slots_);
  short_tags_.assign(cap, 0);
  short_slots_.assign(cap, ShortSlot{});
  short_shift_ = static_cast<unsigned>(64 - std::countr_zero(cap));
  for (std::size_t j = 0; j < old.size(); ++j)
    if (tags[j] != 0) short_place(old[j].key, old[j].rank);
}

__attribute__((always_inline)) inline std::size_t RankTable::short_find(std::uint64_t key) const noexcept {
  const std::uint64_t h = short_hash(key);
  const std::uint8_t tag = short_tag(h, short_shift_);
  const std::size_t mask = short_slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h >> short_shift_);; i = (i + 1) & mask) {
    const std::uint8_t t = short_tags_[i];
    if (t == 0) return kMissing;
    if (t == tag && short_slots_[i].key == key) return i;
  }
}

void RankTable::short_place(std::uint64_t key, std::uint32_t rank) {
  const std::uint64_t h = short_hash(key);
  const std::size_t mask = short_slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(h >> short_shift_);
  while (short_tags_[i] != 0) i = (i + 1) & mask;
  short_tags_[i] = short_tag(h, short_shift_);
  short_slots_[i] = ShortSlot{key, rank};
}

// A key that cuts a character marks the byte pair at the character start
// next to each character it cuts: the last start it holds when it ends
// inside a character, the first when it starts inside one.
void RankTable::note_cut(std::string_view bytes) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t first = 0, last = 0;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (continues(byte(i))) continue;
    if (first == 0) first = i;
    last = i;
  }
  if (first == 0) return;  // inside one character, or one whole one
  const auto mark = [&](std::size_t i) {
    const std::size_t bit = static_cast<std::size_t>(byte(i - 1)) << 8 | byte(i);
    cut_pairs_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  if (continues(byte(0))) mark(first);
  if (bytes.size() - last != char_length(byte(last))) mark(last);
}

void RankTable::insert(std::string_view bytes, std::uint32_t rank) {
  if (bytes.empty()) return;  // no token is empty
  lone_chars_.clear();
  note_cut(bytes);
  max_rank_ = std::max(max_rank_, rank);
  if (bytes.size() >= 3) ends_[ends_bit(bytes) / 64] |= std::uint64_t{1} << (ends_bit(bytes) % 64);
  if (bytes.size() <= 2) {
    std::uint32_t& cell = direct_[direct_index(bytes)];
    if (cell == kNone) ++count_;
    cell = rank;
    return;
  }
  if (bytes.size() <= 7) {
    const std::uint64_t key = pack_short(bytes);
    if (const std::size_t i = short_find(key); i != kMissing) {
      short_slots_[i].rank = rank;
      return;
    }
    if ((short_count_ + 1) * 2 > short_slots_.size()) size_short(short_slots_.size() * 2);
    short_place(key, rank);
    ++short_count_;
    ++count_;
    return;
  }
  if ((long_count_ + 1) * 2 > slots_.size()) reserve(0, std::max<std::size_t>(2 * (long_count_ + 1), 16));
  const std::uint64_t h = hash_bytes(bytes);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::size_t i = h & mask_; slots_[i].length != 0; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.tag == tag && std::string_view(arena_).substr(s.offset, s.length) == bytes) {
      s.rank = rank;
      return;
    }
  }
  longest_ = std::max(longest_, bytes.size());
  const Slot slot{tag, rank, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(bytes.size())};
  arena_.append(bytes);
  place(slot, h);
  ++long_count_;
  ++count_;
}

void RankTable::index_chars() {
  std::vector<std::uint32_t> table(65536 + 2048, kNone);
  char c[3];
  const auto fill = [&](std::size_t i, std::size_t length) {
    const CharMerge cm = merge_char(*this, c, length);
    table[i] = cm.whole ? cm.last : kNone;
  };
  for (std::size_t i = 0; i < 65536; ++i) {
    c[0] = static_cast<char>(0xe0 | i >> 12);
    c[1] = static_cast<char>(0x80 | (i >> 6 & 0x3f));
    c[2] = static_cast<char>(0x80 | (i & 0x3f));
    fill(i, 3);
  }
  for (std::size_t i = 0; i < 2048; ++i) {
    c[0] = static_cast<char>(0xc0 | i >> 6);
    c[1] = static_cast<char>(0x80 | (i & 0x3f));
    fill(65536 | i, 2);
  }
  lone_chars_ = std::move(table);
  constexpr std::size_t kWholeChars = 512;
  by_chars_ = static_cast<std::size_t>(std::count_if(lone_chars_.begin(), lone_chars_.end(), [](std::uint32_t last) {
                return last != kNone;
              })) >= kWholeChars;
}

std::uint32_t RankTable::find_other(std::string_view bytes) const noexcept {
  const std::size_t n = bytes.size();
  if (n == 0) return kNone;
  if (n <= 2) return direct_[direct_index(bytes)];
  if (const std::size_t bit = ends_bit(bytes); (ends_[bit / 64] >> (bit % 64) & 1) == 0) return kNone;
  if (n <= 7) {
    const std::size_t i = short_find(pack_short(bytes));
    return i == kMissing ? kNone : short_slots_[i].rank;
  }
  if (slots_.empty() || n > longest_) return kNone;
  const std::uint64_t h = hash_bytes(bytes);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  const char* arena = arena_.data();
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.length == 0) return kNone;
    if (s.tag == tag && s.length == n && same_bytes(arena + s.offset, bytes.data(), n)) return s.rank;
  }
}

namespace {
std::vector<std::uint32_t> lengths_of(const std::vector<std::uint32_t>& starts, std::string_view piece) {
  std::vector<std::uint32_t> lengths;
  lengths.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i)
    lengths.push_back((i + 1 < starts.size() ? starts[i + 1] : static_cast<std::uint32_t>(piece.size())) - starts[i]);
  return lengths;
}
}  // namespace

std::vector<std::uint32_t> merge_piece_in_blocks(const RankTable& ranks, std::string_view piece) {
  std::vector<std::uint32_t> starts;
  if (piece.empty()) return starts;
  merge_blocks(ranks, piece, starts);
  return lengths_of(starts, piece);
}

std::vector<std::uint32_t> merge_piece_packed(const RankTable& ranks, std::string_view piece, bool baseline) {
  std::vector<std::uint32_t> starts;
  if (!packs(ranks, piece.size())) return starts;
  if (baseline) {
    merge_packed_with<false>(ranks, piece, starts);
  } else {
    merge_packed(ranks, piece, starts);
  }
  return lengths_of(starts, piece);
}

std::vector<std::uint32_t> merge_piece_by_chars(const RankTable& ranks, std::string_view piece) {
  std::vector<std::uint32_t> starts;
  if (!merge_chars(ranks, piece, starts)) return {};
  return lengths_of(starts, piece);
}

std::vector<std::uint32_t> merge_piece(const RankTable& ranks, std::string_view piece, bool use_heap) {
  std::vector<std::uint32_t> starts, pair_rank;
  if (piece.empty()) return starts;
  if (use_heap) {
    merge_heap(ranks, piece, starts);
  } else {
    merge_quadratic(ranks, piece, starts, pair_rank);
  }
  return lengths_of(starts, piece);
}

// Where a piece ends when the pattern starts inside it. Each rule is a class
// whose run every pattern alternative that can start on it takes greedily
// to the run's end, whatever came before the cut, provided `after` does not
// match right after the run (and `follow` does). Read off each pattern's
// alternatives in order:
// - letters (o200k): with U the upper loop's letters, B those of both loops
//   (Lm, Lo, marks) and L the lower loop's, a run U*(L|B)+ is taken to its
//   end from any cut: the upper loop stops at the first Ll, or, with no Ll
//   left, gives back one B to the lower loop. A follower in U would let the
//   upper loop run on, so it is allowed only while an Ll is left after the
//   cut (`keep`). Runs that hold B before an Ll split differently when cut
//   out alone, so only runs with U in the upper part vouch for their parts.
//   A cut on a mark starts the optional leading symbol; the loops still take
//   the rest. An upper run alone is the second alternative's.
// - letters (cl100k, p50k): no alternative before the letter loop takes a
//   letter first.
// - symbols: a lone symbol followed by letters is a letter piece (and in
//   cl100k an apostrophe may start a contraction), so a cut must leave two
//   symbols and never start on an apostrophe; line breaks (and o200k's '/')
//   would join the run. In o200k a mark after a symbol makes a letter piece
//   of the two, so a run holding marks vouches only for cuts on a symbol
//   followed by another.
// - blanks: "\s+(?!\S)" ends the run one before a non-space, or at the
//   stretch's end; no earlier alternative takes a blank followed by a blank,
//   and where "\s*[\r\n]+" comes first a blank run holds no line break.
// - white space ending in a line break: "\s*[\r\n]+" backs off to the last
//   line break of the white space from the cut, the same as from the
//   piece's start when no line break follows in the same white space.
// - symbols, then line breaks (cl100k): from a symbol the symbol loop takes
//   the symbols and "[\r\n]*" every line break after them, whatever
//   follows; from a line break "\s*[\r\n]+" stops there too unless white
//   space holding a line break follows.
struct Encoder::TailRules {
  struct Rule {
    text::Regex run;
    std::unique_ptr<text::Regex> after;   // must not match where the piece ends
    std::unique_ptr<text::Regex> follow;  // must match there
    std::unique_ptr<text::Regex> keep;    // a cut must leave a character of this class
    std::unique_ptr<text::Regex> shun;    // no cut where this matches
    bool leave_two = false;
    bool closes = false;  // a contraction may close the run inside its piece
    bool parts = true;    // any part of the run, standing alone, is one piece
    bool tail = false;    // symbols, then line breaks and slashes (see stable_cuts)
  };
  std::vector<Rule> rules;
  std::unique_ptr<text::Regex> contraction;  // may close a letter run inside its piece
  // closed_reach: "\s*[\r\n]+" comes first of the alternatives that can
  // start at white space followed by white space; a letter piece from a
  // mark takes every mark after it, and backs off from what follows them
  // the same way whichever mark it started from.
  std::unique_ptr<text::Regex> blanks, marks;

  static std::unique_ptr<text::Regex> regex(std::string_view p) {
    return p.empty() ? nullptr : std::make_unique<text::Regex>(p);
  }
  Rule& add(std::string_view run, std::string_view after, bool closes = false) {
    Rule& r = rules.emplace_back(Rule{text::Regex(run), regex(after), nullptr, nullptr, nullptr});
    r.closes = closes;
    return r;
  }
};

namespace {
constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+)"
    R"(|\s+(?!\S)|\s+)";
constexpr std::string_view kP50kPattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kContraction = "(?i:'s|'t|'re|'ve|'m|'ll|'d)";

// Rules only for the patterns they were read from.
std::unique_ptr<Encoder::TailRules> tail_rules_for(std::string_view pattern);
}  // namespace

Encoder::Encoder(Encoding e) {
  const nlohmann::json all = nlohmann::json::parse(embedded_bpe_file("encodings.json"));
  const nlohmann::json& spec = all.at(kEncodings[static_cast<std::size_t>(e)].key);
  const std::string_view file = embedded_bpe_file(spec.at("ranks_file").get<std::string>());
  if (file.empty()) throw std::runtime_error("rank file not embedded");
  const std::size_t expected = spec.at("n_ranks").get<std::size_t>();
  {
    // Both probed tables sized once, from the decoded lengths of the keys.
    std::size_t short_keys = 0, long_keys = 0;
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t space = file.find(' ', at);
      if (space == std::string_view::npos) break;
      const std::size_t b64 = space - at;
      std::size_t bytes = b64 / 4 * 3;
      if (b64 >= 1 && file[space - 1] == '=') --bytes;
      if (b64 >= 2 && file[space - 2] == '=') --bytes;
      short_keys += bytes >= 3 && bytes <= 7;
      long_keys += bytes >= 8;
      const std::size_t eol = file.find('\n', space);
      at = eol == std::string_view::npos ? file.size() : eol + 1;
    }
    ranks_.reserve(short_keys, long_keys);
  }
  std::size_t pos = 0;
  while (pos < file.size()) {
    std::size_t eol = file.find('\n', pos);
    if (eol == std::string_view::npos) eol = file.size();
    const std::string_view line = file.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) throw std::runtime_error("bad rank line");
    auto bytes = crypto::base64_decode(line.substr(0, space));
    std::uint32_t rank = 0;
    const std::string_view num = line.substr(space + 1);
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), rank);
    if (!bytes || ec != std::errc() || end != num.data() + num.size()) throw std::runtime_error("bad rank line");
    ranks_.insert(*bytes, rank);
  }
  if (ranks_.size() != expected) throw std::runtime_error("rank count differs from encodings.json");
  ranks_.index_chars();
  const std::string pat = spec.at("pat_str").get<std::string>();
  // Our own pattern backtracks at most once over the rest ("\s*[\r\n]+"
  // over blanks), so 10 MB of blanks must not pass the match limit.
  text::RegexOptions options;
  options.match_limit = std::numeric_limits<std::uint32_t>::max();
  pattern_ = std::make_unique<text::Regex>(pat, options);
  tails_ = tail_rules_for(pat);
  for (const auto& [text, id] : spec.at("special_tokens").items()) specials_.emplace_back(text, id.get<std::uint32_t>());
}

Encoder::~Encoder() = default;

namespace {
std::unique_ptr<Encoder::TailRules> tail_rules_for(std::string_view pattern) {
  auto t = std::make_unique<Encoder::TailRules>();
  if (pattern == kO200kPattern) {
    const std::string c(kContraction);
    const std::string lower_or_both = R"([\p{Ll}\p{Lm}\p{Lo}\p{M}]|)" + c, letter = R"([\p{L}\p{M}]|)" + c;
    t->add(R"([\p{Lu}\p{Lt}]+)", letter, true);
    for (const bool upper_only : {true, false}) {
      const std::string run = upper_only ? R"([\p{Lu}\p{Lt}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+)"
                                         : R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+)";
      t->add(run, lower_or_both, true).keep = Encoder::TailRules::regex(R"(\p{Ll})");
      t->add(run, letter, true);
      for (std::size_t k = t->rules.size() - 2; k < t->rules.size(); ++k) t->rules[k].parts = upper_only;
    }
    t->add(R"([^\s\p{L}\p{N}\p{M}]+)", R"([^\s\p{L}\p{N}]|[\r\n])").leave_two = true;
    auto& marked = t->add(R"([^\s\p{L}\p{N}]+)", R"([^\s\p{L}\p{N}]|[\r\n])");
    marked.leave_two = true;
    marked.parts = false;
    marked.shun = Encoder::TailRules::regex(R"(\p{M}|(?s:.)\p{M})");
    t->contraction = std::make_unique<text::Regex>(kContraction);
    t->marks = Encoder::TailRules::regex(R"(\p{M}++)");
  } else if (pattern == kCl100kPattern) {
    t->add(R"(\p{L}+)", R"(\p{L})", true);
    t->add(R"([^\s\p{L}\p{N}]+)", R"([^\s\p{L}\p{N}]|[\r\n])").leave_two = true;
  } else if (pattern == kP50kPattern) {
    t->add(R"(\p{L}+)", R"(\p{L})", true);
    t->add(R"(\p{N}+)", R"(\p{N})", true);
    t->add(R"([^\s\p{L}\p{N}]+)", R"([^\s\p{L}\p{N}])").leave_two = true;
    t->add(R"(\s+)", "").follow = Encoder::TailRules::regex(R"(\s\S)");
    return t;
  } else {
    return nullptr;
  }
  // Both patterns with "\s*[\r\n]+" before the blank alternatives.
  t->blanks = Encoder::TailRules::regex(R"(\s++)");
  t->add(R"([^\S\r\n]+)", "").follow = Encoder::TailRules::regex(R"([^\S\r\n]\S)");
  t->add(R"(\s*[\r\n])", R"(\s*[\r\n])").parts = false;
  if (pattern == kO200kPattern) {
    auto& tail = t->add(R"([^\s\p{L}\p{N}]*[\r\n][\r\n/]*|[\r\n/]+)", R"([^\s\p{N}]|\s*[\r\n])");
    tail.tail = true;
    tail.parts = false;
    tail.shun = Encoder::TailRules::regex(R"([\r\n]|\p{M}|(?s:.)\p{M})");
  } else {
    auto& tail = t->add(R"([^\s\p{L}\p{N}]*[\r\n]+)", R"(\s*[\r\n])");
    tail.tail = true;
    tail.parts = false;
  }
  return t;
}
}  // namespace

Encoder::StableCuts Encoder::stable_cuts(std::string_view stretch, std::size_t start, std::size_t end) const {
  const StableCuts none{end, end, end};
  if (!tails_ || start >= end || end > stretch.size()) return none;
  const TailRules& t = *tails_;
  std::size_t run_end = end, e = 0;
  if (t.contraction) {
    const std::size_t q = stretch.substr(0, end).rfind('\'');
    if (q != std::string_view::npos && q > start && end - q <= 3 && t.contraction->match_at(stretch, q, e) &&
        e == end)
      run_end = q;
  }
  const bool closed = run_end != end;
  const auto char_before = [&](std::size_t p) {
    --p;
    while (p > start && (static_cast<unsigned char>(stretch[p]) & 0xc0) == 0x80) --p;
    return p;
  };
  const std::size_t last = char_before(run_end);
  const std::string_view head = stretch.substr(0, run_end);
  // Of the rules whose class holds the last character, the longest run.
  StableCuts best = none;
  for (const auto& rule : t.rules) {
    if (!rule.run.match_at(head, last, e)) continue;
    if (closed && !rule.closes) continue;
    bool open = false;  // what follows the piece could join a run that reaches its end
    if (!closed && end < stretch.size()) {
      if (rule.after && rule.after->match_at(stretch, end, e)) {
        if (!rule.tail) continue;
        open = true;
      }
      if (rule.follow && !rule.follow->match_at(stretch, end, e)) continue;
    }
    // Without a line break the tail rule vouches for nothing, and searching
    // for its run would back off over the rest of the piece from every symbol.
    if (rule.tail && head.find_first_of("\r\n", start) == std::string_view::npos) continue;
    // The class's run that ends where the piece's does.
    std::size_t pos = start, b = 0, f = 0;
    bool found = false;
    while (rule.run.find_span(head, pos, b, f)) {
      if (f == run_end) {
        found = true;
        break;
      }
      pos = f;
    }
    if (!found) continue;
    std::size_t hi = rule.leave_two ? last : run_end;
    std::size_t shun_to = static_cast<std::size_t>(-1);
    if (rule.tail) {
      // From a symbol, the symbol loop takes the symbols and the tail takes
      // every line break and slash after them. From a line break followed by
      // a slash, "\s*[\r\n]+" ends before the slash. Slashes or line breaks
      // that reach the piece's end are only safe when what follows could join
      // neither.
      const std::size_t tail = head.find_first_of("\r\n", b);
      if (tail == std::string_view::npos) continue;
      const std::size_t slash = head.rfind('/');
      const bool slashed = slash != std::string_view::npos && slash > tail;
      shun_to = slashed ? slash : tail;
      if (open) hi = slashed ? std::min(head.find_last_of("\r\n") + 1, slash) : tail;
    }
    if (rule.keep) {
      std::size_t p = last;
      while (p > b && !rule.keep->match_at(head, p, e)) p = char_before(p);
      if (!rule.keep->match_at(head, p, e)) continue;
      hi = std::min(hi, p + 1);
    }
    if (b < best.lo && b < hi) best = {b, hi, run_end, rule.parts, rule.shun.get(), shun_to};
  }
  return best;
}

bool Encoder::stable_at(const StableCuts& cuts, std::string_view stretch, std::size_t s) {
  if (s < cuts.lo || s >= cuts.hi || (static_cast<unsigned char>(stretch[s]) & 0xc0) == 0x80) return false;
  std::size_t e = 0;
  // Two characters are at most eight bytes.
  return !cuts.shun || s >= cuts.shun_to ||
         !cuts.shun->match_at(stretch.substr(0, std::min(stretch.size(), s + 8)), s, e);
}

namespace {
// Emitters may return false to stop the scan early.
template <typename Emit>
bool emit_piece(Emit& emit, std::string_view piece) {
  if constexpr (std::is_void_v<decltype(emit(piece))>) {
    emit(piece);
    return true;
  } else {
    return emit(piece);
  }
}
}  // namespace

template <typename Emit>
void Encoder::encode_ordinary(std::string_view text, Emit& emit) const {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.size(), end = text.size();
    const bool found = pattern_->find_span(text, pos, start, end);
    // Bytes no alternative matches (only invalid UTF-8) still cost tokens.
    if (start > pos && !emit_piece(emit, text.substr(pos, start - pos))) return;
    if (!found) break;
    if (end == start) {  // never with the published patterns; guards the loop
      pos = start + 1;
      continue;
    }
    if (!emit_piece(emit, text.substr(start, end - start))) return;
    pos = end;
  }
}

template <typename Emit>
void Encoder::run(std::string_view text, Emit&& emit) const {
  // Next occurrence of each special token at or after `pos`.
  std::vector<std::size_t> next(specials_.size(), 0);
  for (std::size_t k = 0; k < specials_.size(); ++k) next[k] = text.find(specials_[k].first);
  auto ordinary = [&](std::string_view piece) { emit(piece, kMax); };
  std::size_t pos = 0;
  for (;;) {
    std::size_t best = std::string_view::npos, which = 0;
    for (std::size_t k = 0; k < specials_.size(); ++k) {
      if (next[k] != std::string_view::npos && next[k] < pos) next[k] = text.find(specials_[k].first, pos);
      if (next[k] < best) {
        best = next[k];
        which = k;
      }
    }
    const std::size_t stop = best == std::string_view::npos ? text.size() : best;
    encode_ordinary(text.substr(pos, stop - pos), ordinary);
    if (best == std::string_view::npos) break;
    emit(text.substr(best, specials_[which].first.size()), specials_[which].second);
    pos = best + specials_[which].first.size();
  }
}

std::uint64_t Encoder::piece_tokens(std::string_view piece, bool special, void* scratch) const {
  if (special || piece.size() == 1 || ranks_.find(piece) != kMax) return 1;
  auto& sc = *static_cast<Scratch*>(scratch);
  merge_into(ranks_, piece, sc);
  return sc.starts.size();
}

void Encoder::count_pieces(std::string_view text, const PieceFn& fn, std::size_t long_from,
                           const MergedFn& merged) const {
  Scratch scratch;
  run(text, [&](std::string_view piece, std::uint32_t special) {
    if (special == kMax && merged && piece.size() >= long_from && piece.size() > 1) {
      merge_into(ranks_, piece, scratch);
      fn(piece, false, ranks_.find(piece) != kMax ? 1 : scratch.starts.size());
      merged(piece, lengths_of(scratch.starts, piece));
      return;
    }
    fn(piece, special != kMax, piece_tokens(piece, special != kMax, &scratch));
  });
}

void Encoder::count_ordinary_pieces(std::string_view stretch, const StopPieceFn& fn) const {
  Scratch scratch;
  auto emit = [&](std::string_view piece) { return fn(piece, piece_tokens(piece, false, &scratch)); };
  encode_ordinary(stretch, emit);
}

std::uint64_t Encoder::count(std::string_view text) const {
  std::uint64_t total = 0;
  Scratch scratch;
  run(text, [&](std::string_view piece, std::uint32_t special) {
    if (special != kMax || piece.size() == 1 || ranks_.find(piece) != kMax) {
      ++total;
      return;
    }
    merge_into(ranks_, piece, scratch);
    total += scratch.starts.size();
  });
  return total;
}

std::vector<std::uint32_t> Encoder::token_lengths(std::string_view piece, bool whole) const {
  if (piece.empty()) return {};
  if (piece.size() == 1 || (whole && ranks_.find(piece) != kMax))
    return {static_cast<std::uint32_t>(piece.size())};
  Scratch scratch;
  merge_into(ranks_, piece, scratch);
  return lengths_of(scratch.starts, piece);
}

bool Encoder::is_token(std::string_view bytes) const noexcept { return ranks_.find(bytes) != kMax; }

std::string_view Encoder::first_piece(std::string_view stretch) const {
  std::string_view first;
  auto emit = [&](std::string_view piece) {
    first = piece;
    return false;
  };
  encode_ordinary(stretch, emit);
  return first;
}

std::size_t Encoder::closed_reach(std::string_view stretch, std::size_t s, std::size_t e) const {
  if (!tails_ || s >= e || e > stretch.size()) return s;
  std::size_t f = 0;
  // All white space and ending in a line break: "\s*[\r\n]+" took it, up
  // to the last line break of the run, which a later start shares.
  if (tails_->blanks && (stretch[e - 1] == '\r' || stretch[e - 1] == '\n') &&
      tails_->blanks->match_at(stretch.substr(0, e), s, f) && f == e)
    return e;
  // From a mark, the letter piece's optional first character takes it and
  // its upper loop every mark after it and what follows them, then gives
  // back from the same end until the lower loop matches: at the latest at
  // the run's last mark, and from there the piece is the same whichever mark
  // it started from (from the last one, without the optional character).
  if (tails_->marks && tails_->marks->match_at(stretch.substr(0, e), s, f) && f > s) return f;
  return s;
}

std::vector<std::uint32_t> Encoder::encode(std::string_view text) const {
  std::vector<std::uint32_t> out;
  Scratch scratch;
  const auto& starts = scratch.starts;
  run(text, [&](std::string_view piece, std::uint32_t special) {
    if (special != kMax) {
      out.push_back(special);
      return;
    }
    if (const std::uint32_t r = ranks_.find(piece); r != kMax) {
      out.push_back(r);
      return;
    }
    merge_into(ranks_, piece, scratch);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t e = i + 1 < starts.size() ? starts[i + 1] : piece.size();
      out.push_back(ranks_.find(piece.substr(starts[i], e - starts[i])));
    }
  });
  return out;
}

}  // namespace qv::tokenizers
