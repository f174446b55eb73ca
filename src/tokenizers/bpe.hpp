// Byte-pair encoding over OpenAI's published rank tables: the text is cut at
// special-token strings, each ordinary stretch split by the encoding's
// pattern, and each piece merged pair by pair, lowest rank first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex.hpp"

namespace qv::tokenizers {

enum class Encoding : std::uint8_t { O200kBase, Cl100kBase, P50kBase, P50kEdit, R50kBase };
inline constexpr std::size_t kEncodingCount = 5;

// "o200k_base", "cl100k_base", "p50k_base", "p50k_edit", "r50k_base".
std::string_view encoding_name(Encoding e) noexcept;

// Token bytes to rank, sized so the probes of a merge stay in the caches.
// Keys of one or two bytes index a direct table; keys of three to seven
// bytes are packed with their length into one word and probed over a byte
// of hash tag per slot first, so that a miss (most probes of a merge) reads
// the small tag array alone, and a hit one more line; longer keys probe tagged slots over one byte
// arena.
class RankTable {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  RankTable();
  // Room for this many keys of three to seven bytes and of eight or more.
  void reserve(std::size_t short_keys, std::size_t long_keys);
  void insert(std::string_view bytes, std::uint32_t rank);
  std::uint32_t find(std::string_view bytes) const noexcept {
    // Inline for the byte pairs every merge starts with.
    if (bytes.size() == 2) {
      const unsigned lo = static_cast<unsigned char>(bytes[0]), hi = static_cast<unsigned char>(bytes[1]);
      return direct_[lo | hi << 8];
    }
    return find_other(bytes);
  }
  std::size_t size() const noexcept { return count_; }
  std::uint32_t max_rank() const noexcept { return max_rank_; }
  // After the last insert: each lone character of two or three bytes merged
  // once, so that merges over characters look it up instead. A table that
  // holds few whole characters merges them byte by byte: finding them would
  // cost more than it saves.
  void index_chars();
  bool by_chars() const noexcept { return by_chars_; }
  // Where the highest rank the lone character's merges pass through is kept
  // (kNone when it does not end as one token); null when not indexed.
  const std::uint32_t* lone_char(const char* p, std::size_t length) const noexcept {
    if (lone_chars_.empty() || length > 3) return nullptr;
    const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(p[i])); };
    const std::size_t i = length == 3 ? (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)
                                      : 65536 | (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
    return &lone_chars_[i];
  }
  // Whether some key that cuts a character (it holds a character start past
  // its first byte, and starts or ends inside a character) may occur over a
  // character start with byte `right`, preceded by `left`, with a character
  // it cuts next to that start. False means no such key occurs there.
  bool may_cut(unsigned char left, unsigned char right) const noexcept {
    const std::size_t bit = static_cast<std::size_t>(left) << 8 | right;
    return (cut_pairs_[bit / 64] >> (bit % 64) & 1) != 0;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0, rank = 0, offset = 0, length = 0;  // length 0: empty
  };
  static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
  std::uint32_t find_other(std::string_view bytes) const noexcept;
  void place(const Slot& slot, std::uint64_t hash);
  void size_short(std::size_t cap);
  std::size_t short_find(std::uint64_t key) const noexcept;  // the key's slot or kMissing
  void short_place(std::uint64_t key, std::uint32_t rank);
  // One bit per (length class, first byte, last byte) of the keys of three
  // bytes or more: most probes of a merge are misses, and most of those
  // end here, in a table that stays in the nearest caches.
  static std::size_t ends_bit(std::string_view bytes) noexcept {
    const std::size_t length_class = std::min<std::size_t>(bytes.size(), 10) - 3;
    return length_class << 16 | static_cast<std::size_t>(static_cast<unsigned char>(bytes.front())) << 8 |
           static_cast<unsigned char>(bytes.back());
  }
  void note_cut(std::string_view bytes) noexcept;
  std::vector<std::uint64_t> ends_;
  std::vector<std::uint64_t> cut_pairs_;  // one bit per byte pair, see may_cut
  std::vector<std::uint32_t> lone_chars_;  // three-byte characters by their 16 bits, then two-byte ones
  bool by_chars_ = true;
  std::vector<std::uint32_t> direct_;
  std::vector<std::uint8_t> short_tags_;  // 0: empty
  struct ShortSlot {
    std::uint64_t key = 0;
    std::uint32_t rank = 0;
  };
  std::vector<ShortSlot> short_slots_;  // the key and its rank in one line
  unsigned short_shift_ = 64;
  std::size_t short_count_ = 0;
  std::string arena_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t long_count_ = 0;
  std::size_t count_ = 0;
  std::size_t longest_ = 0;  // longer keys are known misses without hashing
  std::uint32_t max_rank_ = 0;
};

// Immutable once built; shared by every caller of one encoding.
class Encoder {
 public:
  // Loads the embedded tables; throws std::runtime_error when they are bad.
  explicit Encoder(Encoding e);
  ~Encoder();

  // The token count of `text` with every special token allowed: each
  // special-token string in the text is one token.
  std::uint64_t count(std::string_view text) const;

  // Each pre-tokenizer piece (or special token) of `text` in order with its
  // token count; the counts add up to count(text).
  using PieceFn = std::function<void(std::string_view piece, bool special, std::uint64_t tokens)>;
  // With `merged` set, each ordinary piece of `long_from` bytes or more is
  // also handed over with its token lengths merged pair by pair (as
  // token_lengths(piece, false) gives them), from the same merge.
  using MergedFn = std::function<void(std::string_view piece, std::vector<std::uint32_t>&& lengths)>;
  void count_pieces(std::string_view text, const PieceFn& fn, std::size_t long_from = 0,
                    const MergedFn& merged = {}) const;
  // The pieces of a stretch holding no special token; fn returns false to stop.
  using StopPieceFn = std::function<bool(std::string_view piece, std::uint64_t tokens)>;
  void count_ordinary_pieces(std::string_view stretch, const StopPieceFn& fn) const;

  // The byte length of each token of one pre-tokenizer piece, in order, as
  // count() would encode it; with `whole = false` a piece that is itself a
  // token is merged pair by pair all the same.
  std::vector<std::uint32_t> token_lengths(std::string_view piece, bool whole = true) const;
  bool is_token(std::string_view bytes) const noexcept;
  const RankTable& ranks() const noexcept { return ranks_; }
  // The first pre-tokenizer piece of a stretch holding no special token.
  std::string_view first_piece(std::string_view stretch) const;
  // For the first piece [s, e) of `stretch`: how far the character starts
  // reach, from s on, whose own first piece ends at e as well, as known from
  // the pattern (white space up to the last line break of its run; o200k: a
  // run of marks, which a letter piece takes from any of them); s when
  // nothing is known. Later cuts in that reach need not match the rest again.
  std::size_t closed_reach(std::string_view stretch, std::size_t s, std::size_t e) const;
  // For a piece [start, end) of `stretch` (which ends where its run of
  // ordinary text ends): the cuts s in [lo, hi), at a character start, whose
  // own first piece is exactly [s, end), known without matching the rest.
  // lo == hi when none is known. [lo, run) is a run of one class; with
  // `parts` set, any part of it, standing alone, is one piece. A cut before
  // `shun_to` where `shun` matches is not vouched for.
  struct StableCuts {
    std::size_t lo = 0, hi = 0, run = 0;
    bool parts = true;
    const text::Regex* shun = nullptr;
    std::size_t shun_to = static_cast<std::size_t>(-1);
  };
  StableCuts stable_cuts(std::string_view stretch, std::size_t start, std::size_t end) const;
  // Whether the cut at s is one of those.
  static bool stable_at(const StableCuts& cuts, std::string_view stretch, std::size_t s);
  struct TailRules;  // the rules stable_cuts reads for this encoding's pattern

  // The tokens of `text` (ordinary ranks and special-token ids).
  std::vector<std::uint32_t> encode(std::string_view text) const;

 private:
  std::uint64_t piece_tokens(std::string_view piece, bool special, void* scratch) const;
  template <typename Emit>
  void run(std::string_view text, Emit&& emit) const;
  template <typename Emit>
  void encode_ordinary(std::string_view text, Emit& emit) const;

  RankTable ranks_;
  std::unique_ptr<text::Regex> pattern_;
  std::unique_ptr<const TailRules> tails_;  // null for a pattern without known rules
  std::vector<std::pair<std::string, std::uint32_t>> specials_;
};

// Merges one piece and reports the byte length of each resulting token in
// order. Exposed for tests: the heap-driven merge of long pieces must agree
// with the plain quadratic one.
std::vector<std::uint32_t> merge_piece(const RankTable& ranks, std::string_view piece, bool use_heap);
// The packed merge of short pieces (empty for pieces it does not take);
// `baseline` keeps it off the wide minimum the CPU may have.
std::vector<std::uint32_t> merge_piece_packed(const RankTable& ranks, std::string_view piece, bool baseline = false);
// The merge over whole characters (empty for pieces it does not take).
std::vector<std::uint32_t> merge_piece_by_chars(const RankTable& ranks, std::string_view piece);
// The block-by-block merge of very long pieces, which must agree with both.
std::vector<std::uint32_t> merge_piece_in_blocks(const RankTable& ranks, std::string_view piece);

}  // namespace qv::tokenizers
