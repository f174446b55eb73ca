// Token counting and trimming by model name. OpenAI model names count with
// their byte-pair encoding; every other name gets ceil(bytes / 4). Nothing
// here fails or calls a service.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "core/model.hpp"
#include "tokenizers/bpe.hpp"

namespace qv::tokenizers {

// Exact names first, then the prefixes in order; case-sensitive.
std::optional<Encoding> encoding_for_model(std::string_view model) noexcept;

// The process-wide encoder of one encoding, built on first use; nullptr when
// it cannot be built (the next call tries again).
const Encoder* shared_encoder(Encoding e);

std::uint64_t count_tokens(std::string_view model, std::string_view text);

// Token counts of the suffixes and ranges of one text, as count_tokens gives
// them, without recounting the text for every suffix: BPE counts add up over
// pre-tokenizer pieces, so the text's pieces are counted once and a suffix
// re-splits only until its pieces meet the text's own piece ends.
class TextCounter {
 public:
  // `text` must outlive the counter. Not for use by several threads at once.
  TextCounter(std::string_view model, std::string_view text);
  std::uint64_t suffix(std::size_t start) const;
  std::uint64_t range(std::size_t start, std::size_t end) const;

 private:
  const Encoder* encoder_ = nullptr;  // null: the length estimate
  std::string_view text_;
  std::vector<std::size_t> ends_;        // piece ends, ascending
  std::vector<std::uint64_t> from_;      // from_[i]: tokens of pieces i.. (one extra 0 at the end)
  std::vector<std::size_t> stretch_end_; // per piece: where its run of ordinary pieces ends
  std::vector<bool> special_;

  // One long piece's merge, kept while the suffixes asked for fall inside it:
  // for each byte offset the merge of the piece's rest from there is known
  // at, its token count (kUnknown if not known) and first token's length.
  static constexpr std::uint32_t kUnknown = 0xffffffffu;
  // `from`: the first kept start worth trying a junction at.
  std::uint64_t piece_rest(std::size_t i, std::size_t start, std::size_t from = 0) const;
  std::uint64_t vouched_rest(std::size_t i, std::size_t start) const;
  // A periodic stretch [lo, hi) of period p inside a piece.
  struct Stretch {
    std::size_t lo = 0, hi = 0, p = 0;
  };
  std::optional<std::uint64_t> rest_before_tail(std::size_t i, Stretch run, std::size_t start, std::size_t end) const;
  // The first piece of the suffix from `start` in a stretch ending at `stop`.
  std::string_view first_from(std::size_t start, std::size_t stop) const;
  // Periodic stretches inside a long piece, counted as whole blocks.
  static constexpr std::size_t kBlockBytes = 64;
  struct Blocks {
    std::uint64_t tokens;
    std::size_t near;    // where the blocks end
    std::uint32_t last;  // a block's last token
  };
  bool periodic_at(std::size_t i, std::size_t start) const;
  std::optional<Blocks> blocks(std::size_t start, std::size_t limit) const;
  bool stands(const Blocks& b, std::size_t at, std::size_t first) const;
  std::optional<std::uint64_t> peeled_rest(std::size_t i, std::size_t start) const;
  std::optional<std::uint64_t> peeled_range(std::size_t start, std::size_t end) const;
  std::optional<std::uint64_t> kept_range(std::size_t start, std::size_t end) const;
  const std::vector<std::size_t>& kept_walk(std::size_t first, std::size_t stop) const;
  std::optional<std::uint64_t> kept_count(std::size_t start, std::size_t end) const;
  std::optional<std::uint64_t> split_range(std::size_t start, std::size_t end) const;
  void learn(std::size_t start, const std::vector<std::uint32_t>& lengths, std::uint64_t after) const;
  mutable std::size_t cuts_piece_ = static_cast<std::size_t>(-1);
  mutable Encoder::StableCuts cuts_;
  mutable std::size_t period_ = 0;  // of the bytes of [period_lo_, period_hi_) when small, else 0
  mutable std::size_t period_lo_ = 0, period_hi_ = 0;
  mutable std::size_t tail_piece_ = static_cast<std::size_t>(-1);
  mutable std::size_t tail_base_ = 0;
  mutable std::vector<std::uint32_t> tail_tokens_;
  mutable std::vector<std::uint32_t> tail_first_;
  mutable std::array<std::vector<std::size_t>, 8> walks_;
  mutable std::array<std::uint64_t, 8> walk_used_{};  // when each walk was last asked for
  mutable std::uint64_t walk_clock_ = 0;
  // The periodic stretch [lo, hi) of one piece last found, and its period.
  mutable std::size_t periodic_piece_ = static_cast<std::size_t>(-1);
  mutable std::size_t periodic_lo_ = 0, periodic_hi_ = 0, periodic_p_ = 0;
  // A run of digit pieces ("\p{N}{1,3}" from the run's start): a suffix
  // from inside a piece splits into groups of three from there, which meet
  // the text's own pieces only at the run's end. Per offset mod 3, the
  // tokens of those groups from each group on, made once.
  std::optional<std::uint64_t> digit_suffix(std::size_t i, std::size_t start) const;
  bool digit_piece(std::size_t k) const;
  mutable std::size_t digits_lo_ = static_cast<std::size_t>(-1), digits_hi_ = 0;  // pieces of the run
  mutable std::vector<std::uint32_t> digit_chars_;  // char starts in the run, when not all one byte
  mutable std::array<std::vector<std::uint64_t>, 3> digit_groups_;
  // [closed_lo_, closed_reach_): every cut in it has its first piece end at
  // closed_end_ (in the stretch ending at closed_stop_).
  mutable std::size_t closed_lo_ = 0, closed_reach_ = 0, closed_end_ = 0, closed_stop_ = 0;
  // Merges of [cut, end) after a twin's kept tokens: token count and first
  // token's length. Cuts near a stretch's end repeat, the bytes after them
  // may be long.
  mutable std::map<std::pair<std::size_t, std::size_t>, std::pair<std::uint32_t, std::uint32_t>> tails_after_;
  // Splits of earlier suffixes whose pieces met none of the text's for long
  // (marks between symbols: pieces of two characters, where the text has
  // one piece): their piece ends in the stretch ending at `stop`, and the
  // tokens after each.
  struct Resplit {
    std::size_t stop = static_cast<std::size_t>(-1);
    std::vector<std::size_t> ends;
    std::vector<std::uint64_t> after;
  };
  static constexpr std::size_t kResplitPieces = 64;
  std::optional<std::uint64_t> resplit_after(std::size_t stop, std::size_t end) const;
  mutable std::array<Resplit, 4> resplits_;
  mutable std::size_t resplit_next_ = 0;
  // The merges of long pieces made while counting the text, until used.
  mutable std::unordered_map<std::size_t, std::vector<std::uint32_t>> merged_;
};

// Per message: its text + 4, plus each tool call's name and compact JSON
// arguments; plus 2 for the list.
std::uint64_t count_message_tokens(std::string_view model, const std::vector<core::Message>& messages);

// Copies of all messages when they fit. Otherwise the system messages, then
// the newest run of the others that fits with them (the newest one always);
// a tool result at the head of that run whose call was cut goes too.
std::vector<core::Message> trim_messages(std::string_view model, const std::vector<core::Message>& messages,
                                         std::uint64_t max_tokens);

}  // namespace qv::tokenizers
