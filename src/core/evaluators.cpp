#include "core/evaluators.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Match masks of the pattern's characters, one 64-bit word per 64 pattern
// positions. Positions past the pattern's end (the padding of the last word)
// match every character, so the last word behaves like the others.
class PatternMasks {
 public:
  PatternMasks(const char32_t* a, std::size_t m) : words_((m + 63) / 64) {
    small_.fill(-1);
    while (cap_ < 2 * m) cap_ <<= 1;
    large_.assign(cap_, {0, -1});
    const std::uint64_t pad = m % 64 ? ~((std::uint64_t{1} << (m % 64)) - 1) : 0;
    masks_.assign(words_, 0);  // row 0: characters absent from the pattern
    masks_[words_ - 1] = pad;
    for (std::size_t i = 0; i < m; ++i) {
      std::int32_t& slot = slot_of(a[i]);
      if (slot < 0) {
        slot = static_cast<std::int32_t>(masks_.size() / words_);
        masks_.resize(masks_.size() + words_, 0);
        masks_[masks_.size() - 1] = pad;
      }
      masks_[static_cast<std::size_t>(slot) * words_ + i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  std::size_t words() const noexcept { return words_; }
  // The masks of character `c` (its row, or the no-match row).
  const std::uint64_t* row(char32_t c) const noexcept {
    std::int32_t r = -1;
    if (c < 256) {
      r = small_[c];
    } else {
      for (std::size_t h = hash(c);; ++h) {
        const auto& e = large_[h & (cap_ - 1)];
        if (e.second < 0 || e.first == c) {
          r = e.second;
          break;
        }
      }
    }
    return masks_.data() + static_cast<std::size_t>(r < 0 ? 0 : r) * words_;
  }

 private:
  static std::size_t hash(char32_t c) noexcept { return (static_cast<std::size_t>(c) * 0x9E3779B97F4A7C15ull) >> 32; }
  std::int32_t& slot_of(char32_t c) {
    if (c < 256) return small_[c];
    for (std::size_t h = hash(c);; ++h) {
      auto& e = large_[h & (cap_ - 1)];
      if (e.second < 0 || e.first == c) {
        e.first = c;
        return e.second;
      }
    }
  }

  std::size_t words_;
  std::vector<std::uint64_t> masks_;
  std::array<std::int32_t, 256> small_;
  std::size_t cap_ = 16;
  std::vector<std::pair<char32_t, std::int32_t>> large_;  // open addressing, power-of-two size
};

struct Block {
  std::uint64_t p = ~std::uint64_t{0};  // vertical +1 deltas
  std::uint64_t m = 0;                  // vertical -1 deltas
  std::ptrdiff_t score = 0;             // the value in the block's bottom row
};

// One 64-row block of a column (Myers' step in Hyyrö's form); `hin` is the
// horizontal delta entering from above, the result the one leaving below.
inline int advance_block(Block& b, std::uint64_t eq, int hin) {
  const std::uint64_t hin_neg = hin < 0 ? 1 : 0;
  const std::uint64_t xv = eq | b.m;
  eq |= hin_neg;
  const std::uint64_t xh = (((eq & b.p) + b.p) ^ b.p) | eq;
  std::uint64_t ph = b.m | ~(xh | b.p);
  std::uint64_t mh = b.p & xh;
  const int hout = static_cast<int>(ph >> 63) - static_cast<int>(mh >> 63);
  ph = (ph << 1) | (hin > 0 ? 1 : 0);
  mh = (mh << 1) | hin_neg;
  b.p = mh | ~(xv | ph);
  b.m = ph & xv;
  return hout;
}

// The distance when it is at most k, else nullopt. Only the blocks that a
// path of cost <= k can cross are computed (Ukkonen's band, kept per block
// as Šošić and Šikić describe for block-wise Myers, 2017).
std::optional<std::size_t> banded_distance(const PatternMasks& pm, std::size_t m, const char32_t* b, std::size_t n,
                                           std::ptrdiff_t k) {
  const std::ptrdiff_t W = 64;
  const std::ptrdiff_t qlen = static_cast<std::ptrdiff_t>(m), tlen = static_cast<std::ptrdiff_t>(n);
  const std::ptrdiff_t blocks_n = static_cast<std::ptrdiff_t>(pm.words());
  const std::ptrdiff_t padding = blocks_n * W - qlen;
  if (k < std::abs(tlen - qlen)) return std::nullopt;
  k = std::min(k, std::max(qlen, tlen));
  std::ptrdiff_t first = 0;
  std::ptrdiff_t last =
      std::min(blocks_n, (std::min(k, (k + qlen - tlen) / 2) + 1 + W - 1) / W) - 1;
  std::vector<Block> blocks(static_cast<std::size_t>(blocks_n));
  for (std::ptrdiff_t i = 0; i <= last; ++i) blocks[i].score = (i + 1) * W;
  for (std::ptrdiff_t c = 0; c < tlen; ++c) {
    const std::uint64_t* eq = pm.row(b[c]);
    int hout = 1;
    for (std::ptrdiff_t i = first; i <= last; ++i) {
      hout = advance_block(blocks[i], eq[i], hout);
      blocks[i].score += hout;
    }
    // A tighter bound from the last block's bottom cell.
    k = std::min(k, blocks[last].score + std::max(tlen - c - 1, qlen - ((1 + last) * W - 1) - 1) +
                        (last == blocks_n - 1 ? padding : 0));
    // Extend the band by one block when the next one can still be reached.
    if (last + 1 < blocks_n &&
        !((last + 1) * W - 1 > k - blocks[last].score + 2 * W - 2 - tlen + c + qlen)) {
      ++last;
      blocks[last] = Block{};
      const int next = advance_block(blocks[last], eq[last], hout);
      blocks[last].score = blocks[last - 1].score - hout + W + next;
      hout = next;
    }
    while (last >= first && (blocks[last].score >= k + W ||
                             (last + 1) * W - 1 > k - blocks[last].score + 2 * W - 2 - tlen + c + qlen + 1))
      --last;
    while (first <= last && (blocks[first].score >= k + W ||
                             (first + 1) * W - 1 < blocks[first].score - k - tlen + qlen + c))
      ++first;
    if (last < first) return std::nullopt;
  }
  if (last != blocks_n - 1) return std::nullopt;
  // The pattern's last row sits `padding` rows above the block's bottom.
  const Block& bl = blocks[last];
  std::ptrdiff_t score = bl.score;
  for (std::ptrdiff_t row = 63; row > 63 - padding; --row) {
    if ((bl.p >> row) & 1) --score;
    if ((bl.m >> row) & 1) ++score;
  }
  if (score > k) return std::nullopt;
  return static_cast<std::size_t>(score);
}

// Tries bands of 64, 128, ... cells until the distance fits; the shorter text
// is the pattern.
std::size_t bit_parallel_distance(const char32_t* a, std::size_t m, const char32_t* b, std::size_t n) {
  const PatternMasks pm(a, m);
  const std::ptrdiff_t bound = static_cast<std::ptrdiff_t>(std::max(m, n));
  for (std::ptrdiff_t k = 64;; k *= 2) {
    if (auto d = banded_distance(pm, m, b, n, std::min(k, bound))) return *d;
    if (k >= bound) break;
  }
  throw InternalFault("edit distance band exceeded its bound");
}

// A byte hash keyed per process, so that texts cannot be built to collide
// in the token table: 64x64->128 multiplies folded to 64 bits.
class TokenHash {
 public:
  TokenHash() {
    std::random_device rd;
    k0_ = (std::uint64_t{rd()} << 32 | rd()) | 1;
    k1_ = (std::uint64_t{rd()} << 32 | rd()) | 1;
  }
  std::uint64_t short_key(std::uint64_t w, std::size_t n) const noexcept { return fold(w ^ k0_, k1_ ^ n); }
  std::uint64_t operator()(const char* p, std::size_t n) const noexcept {
    std::uint64_t h = k1_ ^ n;
    for (; n > 8; p += 8, n -= 8) h = fold(h ^ load8(p) ^ k0_, k1_);
    return fold(h ^ load_short(p, n) ^ k0_, k1_ ^ n);
  }
  static std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // The n <= 8 bytes at p in one word without a call: two overlapping loads
  // cover every byte, so for a given n the word tells the bytes apart.
  static std::uint64_t load_short(const char* p, std::size_t n) noexcept {
    if (n == 8) return load8(p);
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return std::uint64_t{lo} | std::uint64_t{hi} << 32;
    }
    if (n == 0) return 0;
    const auto b = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    return b(0) | b(n / 2) << 8 | b(n - 1) << 16;
  }

 private:
  static std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  }
  std::uint64_t k0_, k1_;
};

// The length of the White_Space character at s[i] (a non-ASCII byte), or 0.
// Only these four lead bytes begin one.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b != 0xc2 && b != 0xe1 && b != 0xe2 && b != 0xe3) return 0;
  const text::Decoded d = text::decode_utf8(s, i);
  return d.valid && text::is_white_space(d.cp) ? d.size : 0;
}

// Sixteen bytes from p (zeros past `avail`) classified: bit j of `space` for
// an ASCII white-space byte, of `lead` for a byte that may begin a wider one.
struct Classes {
  std::uint32_t space;
  std::uint32_t lead;
};

Classes classify16(const char* p, std::size_t avail) noexcept {
  alignas(16) char tail[16] = {};
  if (avail < 16) {
    std::memcpy(tail, p, avail);
    p = tail;
  }
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto eq = [&v](int c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))); };
  // Tab..CR moved to -128..-124, everything else above -124.
  const __m128i ctl = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x77)), _mm_set1_epi8(-123));
  const __m128i space = _mm_or_si128(eq(' '), ctl);
  const __m128i lead = _mm_or_si128(_mm_or_si128(eq(0xc2), eq(0xe1)), _mm_or_si128(eq(0xe2), eq(0xe3)));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(space)), static_cast<std::uint32_t>(_mm_movemask_epi8(lead))};
#else
  Classes c{0, 0};
  for (int j = 0; j < 16; ++j) {
    const unsigned char b = static_cast<unsigned char>(p[j]);
    if (b == ' ' || (b >= '\t' && b <= '\r')) c.space |= 1u << j;
    if (b == 0xc2 || b == 0xe1 || b == 0xe2 || b == 0xe3) c.lead |= 1u << j;
  }
  return c;
#endif
}

// One bit per byte of `s`, set where the byte belongs to a White_Space
// character, and for every position past the end; the last word is all ones
// so that a search for a set bit always stops.
void white_space_bits(std::string_view s, std::vector<std::uint64_t>& bits) {
  const std::size_t n = s.size();
  const std::size_t words = (n + 63) / 64;
  bits.assign(words + 1, 0);
  for (std::size_t at = 0; at < n; at += 16) {
    const Classes c = classify16(s.data() + at, n - at);
    bits[at / 64] |= std::uint64_t{c.space} << (at % 64);
    for (std::uint32_t lead = c.lead; lead != 0; lead &= lead - 1) {
      const std::size_t pos = at + static_cast<std::size_t>(__builtin_ctz(lead));
      if (pos >= n) break;
      for (std::size_t k = 0, w = white_space_at(s, pos); k < w; ++k)
        bits[(pos + k) / 64] |= std::uint64_t{1} << ((pos + k) % 64);
    }
  }
  if (n % 64) bits[words - 1] |= ~std::uint64_t{0} << (n % 64);
  bits[words] = ~std::uint64_t{0};
}

// The distinct lower-cased tokens of two texts in one flat table, each slot
// marking which texts hold it. Lower-casing token by token equals
// lower-casing the whole text: no white space is cased or case-ignorable, so
// the final-sigma context never crosses a separator. A token of at most
// eight bytes is its own key; a longer one is kept in `bytes_`. One table per
// thread, reused; a slot belongs to the current call when its stamp matches.
class TokenTable {
 public:
  void reset() {
    bytes_.clear();
    count_ = common_ = 0;
    if (slots_.empty()) slots_.assign(kInitialSlots, Slot{});
    if (++stamp_ == kStampLimit) {
      for (Slot& sl : slots_) sl.tag = 0;
      stamp_ = 1;
    }
  }

  // What a large call grew goes back when it ends: the thread keeps only a
  // small table between calls.
  void shrink() noexcept {
    if (slots_.size() > kKeptSlots) {
      std::vector<Slot>().swap(slots_);
      stamp_ = 0;
    }
    if (bytes_.capacity() > kKeptBytes) std::string().swap(bytes_);
    if (bits_.capacity() > kKeptSlots) std::vector<std::uint64_t>().swap(bits_);
  }

  std::size_t held_bytes() const noexcept {
    return slots_.capacity() * sizeof(Slot) + bytes_.capacity() + bits_.capacity() * sizeof(std::uint64_t);
  }

  void add_text(std::string_view s, std::uint32_t side) {
    const std::size_t n = s.size();
    white_space_bits(s, bits_);
    const std::size_t words = bits_.size() - 1;
    const std::uint64_t* bits = bits_.data();
    std::size_t w = 0;
    std::uint64_t x = ~bits[0];
    for (;;) {
      while (x == 0) {
        if (++w >= words) return;
        x = ~bits[w];
      }
      const std::size_t start = w * 64 + static_cast<std::size_t>(__builtin_ctzll(x));
      // The set bits from the token's start on; past the end they all are.
      std::uint64_t y = bits[w] & (~std::uint64_t{0} << (start % 64));
      while (y == 0) y = bits[++w];
      const std::size_t end = w * 64 + static_cast<std::size_t>(__builtin_ctzll(y));
      add_token(s.data() + start, end - start, s.data() + n, side);
      x = ~bits[w] & (~std::uint64_t{0} << (end % 64));
    }
  }

  std::size_t count() const noexcept { return count_; }
  std::size_t common() const noexcept { return common_; }

 private:
  struct Slot {
    std::uint64_t key = 0;  // the token's bytes (at most eight) or its hash
    std::size_t off = 0;    // where a longer token sits in bytes_
    std::uint32_t len = 0;
    std::uint32_t tag = 0;  // stamp << 2 | sides
  };
  // The lower case of a recent short non-ASCII token: lowering depends on
  // the token's bytes alone, so a hit stands for the call it saves.
  struct Memo {
    std::uint64_t raw = 0;
    std::uint64_t lowered = 0;
    std::uint8_t raw_len = 0xff;
    std::uint8_t lowered_len = 0;
  };
  static constexpr std::size_t kInitialSlots = 256;
  static constexpr std::size_t kKeptSlots = std::size_t{1} << 16;
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  static constexpr std::uint32_t kStampLimit = std::uint32_t{1} << 30;

  static bool ascii_word(std::uint64_t w) noexcept { return (w & 0x8080808080808080ull) == 0; }

  // A short token's key: its bytes in a little-endian word, zero-padded.
  static std::uint64_t padded(const char* p, std::size_t n) noexcept {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < n; ++k) w |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
    return w;
  }

  void add_token(const char* p, std::size_t n, const char* text_end, std::uint32_t side) {
    if (n <= 8) {
      // Away from the text's end one wide load and a mask do it.
      const std::uint64_t w = text_end - p >= 8
                                  ? TokenHash::load8(p) & (n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1)
                                  : padded(p, n);
      if (ascii_word(w)) return add_short(text::ascii_lower_word(w), n, side);
      Memo& m = memo_[hash_.short_key(w, n) % memo_.size()];
      if (m.raw_len == n && m.raw == w) return add_short(m.lowered, m.lowered_len, side);
      const std::size_t at = bytes_.size();
      text::append_lower(bytes_, std::string_view(p, n));
      const std::size_t len = bytes_.size() - at;
      if (len > 8) return add_long(at, len, side);
      m = Memo{w, padded(bytes_.data() + at, len), static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(len)};
      bytes_.resize(at);
      return add_short(m.lowered, len, side);
    }
    const std::size_t at = bytes_.size();
    text::append_lower(bytes_, std::string_view(p, n));
    const std::size_t len = bytes_.size() - at;
    if (len <= 8) {
      const std::uint64_t w = padded(bytes_.data() + at, len);
      bytes_.resize(at);
      return add_short(w, len, side);
    }
    add_long(at, len, side);
  }

  void add_short(std::uint64_t w, std::size_t len, std::uint32_t side) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = hash_.short_key(w, len) & mask;; k = (k + 1) & mask) {
      Slot& sl = slots_[k];
      if ((sl.tag >> 2) != stamp_) return insert(sl, w, 0, len, side);
      if (sl.key == w && sl.len == len) return mark(sl, side);
    }
  }

  void add_long(std::size_t at, std::size_t len, std::uint32_t side) {
    const std::uint64_t h = hash_(bytes_.data() + at, len);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = h & mask;; k = (k + 1) & mask) {
      Slot& sl = slots_[k];
      if ((sl.tag >> 2) != stamp_) return insert(sl, h, at, len, side);
      if (sl.key == h && sl.len == len && std::memcmp(bytes_.data() + sl.off, bytes_.data() + at, len) == 0) {
        bytes_.resize(at);
        return mark(sl, side);
      }
    }
  }

  void insert(Slot& sl, std::uint64_t key, std::size_t off, std::size_t len, std::uint32_t side) {
    sl = Slot{key, off, static_cast<std::uint32_t>(len), stamp_ << 2 | side};
    if (2 * ++count_ > slots_.size()) grow();
  }

  void mark(Slot& sl, std::uint32_t side) {
    if (!(sl.tag & side)) {
      sl.tag |= side;
      ++common_;
    }
  }

  std::uint64_t slot_hash(const Slot& sl) const noexcept {
    return sl.len <= 8 ? hash_.short_key(sl.key, sl.len) : sl.key;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& sl : old) {
      if ((sl.tag >> 2) != stamp_) continue;
      std::size_t k = slot_hash(sl) & mask;
      while ((slots_[k].tag >> 2) == stamp_) k = (k + 1) & mask;
      slots_[k] = sl;
    }
  }

  TokenHash hash_;
  std::array<Memo, 256> memo_{};
  std::string bytes_;
  std::vector<std::uint64_t> bits_;
  std::vector<Slot> slots_;
  std::uint32_t stamp_ = 0;
  std::size_t count_ = 0;
  std::size_t common_ = 0;
};

// Out of line, so the thread's table address is looked up once per call
// rather than once per token.
[[gnu::noinline]] TokenTable& thread_token_table() {
  thread_local TokenTable table;
  return table;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

Error requires_expected(std::string_view scorer) {
  return Error::invalid_input(std::string(scorer) + " requires `expected`");
}

// The scorers that compare the output with the expected answer by a metric.
class MetricScorer final : public Scorer {
 public:
  using Metric = double (*)(std::string_view output, std::string_view expected);
  MetricScorer(std::string_view name, std::string_view label, Metric metric)
      : name_(name), label_(label), metric_(metric) {}
  std::string_view name() const noexcept override { return name_; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output,
                                      std::optional<std::string> expected) const override {
    if (!expected) throw requires_expected(label_);
    co_return ScoreOutcome{std::nullopt, metric_(output, *expected)};
  }

 private:
  std::string_view name_;
  std::string_view label_;
  Metric metric_;
};

class ContainsAllScorer final : public Scorer {
 public:
  explicit ContainsAllScorer(std::vector<std::string> required) : required_(std::move(required)) {}
  std::string_view name() const noexcept override { return "contains_all"; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output, std::optional<std::string>) const override {
    for (const auto& r : required_)
      if (output.find(r) == std::string::npos) co_return ScoreOutcome{std::nullopt, 0.0};
    co_return ScoreOutcome{std::nullopt, 1.0};
  }

 private:
  std::vector<std::string> required_;
};

class RegexScorer final : public Scorer {
 public:
  explicit RegexScorer(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string_view name() const noexcept override { return "regex"; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output, std::optional<std::string>) const override {
    bool hit = false;
    try {
      hit = regex_match(output, pattern_);
    } catch (const Error& e) {
      throw Error::invalid_input("RegexScorer pattern: " + e.display());
    }
    co_return ScoreOutcome{std::nullopt, hit ? 1.0 : 0.0};
  }

 private:
  std::string pattern_;
};

class LlmJudgeScorer final : public Scorer {
 public:
  LlmJudgeScorer(LlmJudge judge, std::string name) : judge_(std::move(judge)), name_(std::move(name)) {}
  std::string_view name() const noexcept override { return name_; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output,
                                      std::optional<std::string> expected) const override {
    if (!expected) throw requires_expected("LlmJudgeScorer");
    JudgeScore s = co_await llm_judge_score(judge_, std::move(output), std::move(*expected));
    co_return ScoreOutcome{std::move(s.reasoning), static_cast<double>(s.score)};
  }

 private:
  LlmJudge judge_;
  std::string name_;
};

// Compiled caller patterns, shared by every scorer and call; bounded so a
// run over many distinct patterns cannot grow it without end.
class RegexCache {
 public:
  std::shared_ptr<const text::Regex> get(std::string_view pattern) {
    {
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(std::string(pattern)); it != cache_.end()) return it->second;
    }
    auto compiled = std::make_shared<const text::Regex>(pattern, text::untrusted_regex_options());
    std::lock_guard lock(mu_);
    if (cache_.size() >= kCapacity) cache_.clear();
    cache_.emplace(std::string(pattern), compiled);
    return compiled;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const text::Regex>> cache_;
};

}  // namespace

bool exact_match(std::string_view actual, std::string_view expected) {
  actual = text::trim(actual);
  expected = text::trim(expected);
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i)
    if (fold(actual[i]) != fold(expected[i])) return false;
  return true;
}

std::size_t levenshtein_chars(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  // Common ends cost nothing and shrink the quadratic part.
  std::size_t lo = 0;
  while (lo < a.size() && lo < b.size() && a[lo] == b[lo]) ++lo;
  std::size_t ea = a.size(), eb = b.size();
  while (ea > lo && eb > lo && a[ea - 1] == b[eb - 1]) --ea, --eb;
  const std::size_t n = ea - lo, m = eb - lo;
  if (n == 0) return m;
  if (m == 0) return n;
  if (n <= m) return bit_parallel_distance(a.data() + lo, n, b.data() + lo, m);
  return bit_parallel_distance(b.data() + lo, m, a.data() + lo, n);
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  return levenshtein_chars(text::code_points(a), text::code_points(b));
}

float levenshtein_ratio(std::string_view a, std::string_view b) {
  const auto ca = text::code_points(a), cb = text::code_points(b);
  if (ca.empty() && cb.empty()) return 1.0f;
  const float l = static_cast<float>(std::max(ca.size(), cb.size()));
  const float d = static_cast<float>(levenshtein_chars(ca, cb));
  return (l - d) / l;
}

float jaccard_similarity(std::string_view a, std::string_view b) {
  TokenTable& table = thread_token_table();
  struct Shrink {
    TokenTable& t;
    ~Shrink() { t.shrink(); }
  } shrink{table};
  table.reset();
  table.add_text(a, 1);
  table.add_text(b, 2);
  if (table.count() == 0) return 1.0f;
  return static_cast<float>(table.common()) / static_cast<float>(table.count());
}

std::size_t jaccard_thread_bytes() noexcept { return thread_token_table().held_bytes(); }

bool json_validity(std::string_view text) {
  try {
    // The grammar sets no range on numbers: 1e400 is valid JSON.
    json::ParseOptions options;
    options.discard_out_of_range = true;
    (void)json::parse(text, options);
    return true;
  } catch (const json::JsonError&) {
    return false;
  }
}

bool regex_match(std::string_view text, std::string_view pattern) {
  static RegexCache cache;
  std::shared_ptr<const text::Regex> re;
  try {
    re = cache.get(pattern);
  } catch (const text::RegexError& e) {
    throw Error::parse("invalid regex `" + std::string(pattern) + "`: " + e.what());
  }
  try {
    return re->is_match(text);
  } catch (const text::RegexError&) {
    // A runaway caller pattern is an error, never a silent no-match.
    throw Error::invalid_input("regex `" + std::string(pattern) + "`: match limit exceeded");
  }
}

float embedding_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    throw Error::invalid_input("embedding_cosine: length mismatch " + std::to_string(a.size()) + " vs " +
                               std::to_string(b.size()));
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(nb) * std::sqrt(na));
}

ScorerPtr exact_match_scorer() {
  return std::make_shared<MetricScorer>("exact_match", "ExactMatchScorer", [](std::string_view o, std::string_view e) {
    return exact_match(o, e) ? 1.0 : 0.0;
  });
}
ScorerPtr jaccard_scorer() {
  return std::make_shared<MetricScorer>("jaccard", "JaccardScorer", [](std::string_view o, std::string_view e) {
    return clamp01(jaccard_similarity(o, e));
  });
}
ScorerPtr levenshtein_scorer() {
  return std::make_shared<MetricScorer>("levenshtein", "LevenshteinScorer", [](std::string_view o, std::string_view e) {
    return clamp01(levenshtein_ratio(o, e));
  });
}
ScorerPtr contains_all_scorer(std::vector<std::string> required) {
  return std::make_shared<ContainsAllScorer>(std::move(required));
}
ScorerPtr regex_scorer(std::string pattern) { return std::make_shared<RegexScorer>(std::move(pattern)); }
ScorerPtr llm_judge_scorer(ChatModelPtr model, std::optional<std::string> criteria,
                           std::optional<std::string> name) {
  return std::make_shared<LlmJudgeScorer>(llm_judge_new(std::move(model), std::move(criteria)),
                                          name.value_or("llm_judge"));
}

EvalAggregate aggregate_eval_means(const std::vector<EvalCaseResult>& results) {
  EvalAggregate out;
  out.n_cases = results.size();
  std::map<std::string, std::pair<double, std::uint64_t>> sums;
  for (const auto& r : results) {
    if (r.error) {
      ++out.n_errors;
      continue;
    }
    if (!r.scores.is_object()) continue;
    for (const auto& [name, value] : r.scores.items()) {
      double contribution = 0.0;
      if (value.is_object()) {
        auto s = value.find("score");
        if (s != value.end() && s->is_number()) contribution = s->get<double>();
      }
      auto& [sum, count] = sums[name];
      sum += contribution;
      ++count;
    }
  }
  out.means = Json::object();
  for (const auto& [name, acc] : sums) {
    const double mean = acc.first / static_cast<double>(acc.second);
    out.means[name] = std::isfinite(mean) ? Json(mean) : Json(nullptr);
  }
  return out;
}

}  // namespace qv::core
