#include "tokenizers/tokens.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/message_text.hpp"
#include "json/writer.hpp"
#include "sync/fork_lock.hpp"
#include "text/regex.hpp"

namespace qv::tokenizers {

namespace {

using E = Encoding;

const std::unordered_map<std::string_view, Encoding>& exact_names() {
  static const std::unordered_map<std::string_view, Encoding> table = {
      {"chatgpt-4o-latest", E::O200kBase},
      {"gpt-4o", E::O200kBase},
      {"gpt-4", E::Cl100kBase},
      {"gpt-3.5-turbo", E::Cl100kBase},
      {"gpt-3.5", E::Cl100kBase},
      {"gpt-35-turbo", E::Cl100kBase},
      {"davinci-002", E::Cl100kBase},
      {"babbage-002", E::Cl100kBase},
      {"text-embedding-ada-002", E::Cl100kBase},
      {"text-embedding-3-small", E::Cl100kBase},
      {"text-embedding-3-large", E::Cl100kBase},
      {"text-davinci-003", E::P50kBase},
      {"text-davinci-002", E::P50kBase},
      {"code-davinci-002", E::P50kBase},
      {"code-davinci-001", E::P50kBase},
      {"code-cushman-002", E::P50kBase},
      {"code-cushman-001", E::P50kBase},
      {"davinci-codex", E::P50kBase},
      {"cushman-codex", E::P50kBase},
      {"text-davinci-edit-001", E::P50kEdit},
      {"code-davinci-edit-001", E::P50kEdit},
      {"text-davinci-001", E::R50kBase},
      {"text-curie-001", E::R50kBase},
      {"text-babbage-001", E::R50kBase},
      {"text-ada-001", E::R50kBase},
      {"davinci", E::R50kBase},
      {"curie", E::R50kBase},
      {"babbage", E::R50kBase},
      {"ada", E::R50kBase},
      {"text-similarity-davinci-001", E::R50kBase},
      {"text-similarity-curie-001", E::R50kBase},
      {"text-similarity-babbage-001", E::R50kBase},
      {"text-similarity-ada-001", E::R50kBase},
      {"text-search-davinci-doc-001", E::R50kBase},
      {"text-search-curie-doc-001", E::R50kBase},
      {"text-search-babbage-doc-001", E::R50kBase},
      {"text-search-ada-doc-001", E::R50kBase},
      {"code-search-babbage-code-001", E::R50kBase},
      {"code-search-ada-code-001", E::R50kBase},
      {"gpt2", E::R50kBase},
      {"gpt-2", E::R50kBase},
  };
  return table;
}

constexpr std::pair<std::string_view, Encoding> kPrefixes[] = {
    {"o1-", E::O200kBase},           {"chatgpt-4o-", E::O200kBase},      {"gpt-4o-", E::O200kBase},
    {"gpt-4-", E::Cl100kBase},       {"gpt-3.5-turbo-", E::Cl100kBase}, {"gpt-35-turbo-", E::Cl100kBase},
    {"ft:gpt-4", E::Cl100kBase},     {"ft:gpt-3.5-turbo", E::Cl100kBase}, {"ft:davinci-002", E::Cl100kBase},
    {"ft:babbage-002", E::Cl100kBase},
};

// One encoder per encoding, never per name: fine-tune names are unbounded.
struct EncoderCache {
  sync::Mutex lock;
  std::array<std::atomic<const Encoder*>, kEncodingCount> slots{};
};

EncoderCache& cache() {
  static EncoderCache* c = new EncoderCache();  // lives until the process ends
  return *c;
}

std::uint64_t length_estimate(std::string_view text) { return (text.size() + 3) / 4; }

// Pieces from this length get their suffixes counted from one kept merge.
constexpr std::size_t kLongPiece = 256;

// The smallest period (up to a few bytes) of a run's end, or of the run up
// to a few bytes before its end (spaces, then a tab that ends the text), or
// 0; and the periodic stretch [from, to) of the run: a tab before a long run
// of spaces must still leave the spaces their period.
struct RunPeriod {
  std::size_t p = 0, from = 0, to = 0;
};
RunPeriod run_period(std::string_view run) {
  constexpr std::size_t kMaxPeriod = 8, kWindow = 64, kTail = 64;
  for (std::size_t t = 0; t <= kTail && t < run.size(); ++t) {
    const std::string_view head = run.substr(0, run.size() - t);
    const std::string_view end = head.substr(head.size() - std::min(head.size(), kWindow));
    for (std::size_t p = 1; p <= kMaxPeriod && 2 * p <= end.size(); ++p) {
      if (end.substr(p) != end.substr(0, end.size() - p)) continue;
      std::size_t from = head.size() - end.size();
      while (from > 0 && run[from - 1] == run[from - 1 + p]) --from;
      return {p, from, head.size()};
    }
  }
  return {};
}

std::uint64_t message_cost(std::string_view model, const core::Message& m) {
  std::uint64_t n = count_tokens(model, core::message_text(m)) + 4;
  for (const auto& call : m.tool_calls)
    n += count_tokens(model, call.name) + count_tokens(model, json::dump_compact(call.arguments));
  return n;
}

}  // namespace

std::optional<Encoding> encoding_for_model(std::string_view model) noexcept {
  const auto& exact = exact_names();
  if (auto it = exact.find(model); it != exact.end()) return it->second;
  for (const auto& [prefix, e] : kPrefixes)
    if (model.starts_with(prefix)) return e;
  return std::nullopt;
}

const Encoder* shared_encoder(Encoding e) {
  auto& c = cache();
  auto& slot = c.slots[static_cast<std::size_t>(e)];
  if (const Encoder* enc = slot.load(std::memory_order_acquire)) return enc;
  std::lock_guard guard(c.lock);
  if (const Encoder* enc = slot.load(std::memory_order_acquire)) return enc;
  try {
    const Encoder* enc = new Encoder(e);
    slot.store(enc, std::memory_order_release);
    return enc;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::uint64_t count_tokens(std::string_view model, std::string_view text) {
  if (auto e = encoding_for_model(model))
    if (const Encoder* enc = shared_encoder(*e)) return enc->count(text);
  return length_estimate(text);
}

TextCounter::TextCounter(std::string_view model, std::string_view text) : text_(text) {
  if (auto e = encoding_for_model(model)) encoder_ = shared_encoder(*e);
  if (!encoder_) return;
  std::vector<std::uint64_t> counts;
  encoder_->count_pieces(
      text,
      [&](std::string_view piece, bool special, std::uint64_t tokens) {
        ends_.push_back(static_cast<std::size_t>(piece.data() + piece.size() - text.data()));
        counts.push_back(tokens);
        special_.push_back(special);
      },
      kLongPiece,
      [&](std::string_view, std::vector<std::uint32_t>&& lengths) { merged_[ends_.size() - 1] = std::move(lengths); });
  const std::size_t n = ends_.size();
  from_.assign(n + 1, 0);
  stretch_end_.assign(n, 0);
  for (std::size_t i = n; i-- > 0;) {
    from_[i] = from_[i + 1] + counts[i];
    stretch_end_[i] = special_[i] ? ends_[i] : (i + 1 < n && !special_[i + 1] ? stretch_end_[i + 1] : ends_[i]);
  }
}

std::uint64_t TextCounter::suffix(std::size_t start) const {
  if (!encoder_) return length_estimate(text_.substr(std::min(start, text_.size())));
  if (start >= text_.size()) return 0;
  std::size_t i = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), start) - ends_.begin());
  const std::size_t piece_start = i == 0 ? 0 : ends_[i - 1];
  if (piece_start == start) return from_[i];
  // Inside a piece: the suffix's own pieces run until one ends where a piece
  // of the whole text ends; from there on both agree. A cut special token
  // becomes ordinary text joined to the stretch after it.
  std::size_t stop = special_[i] ? (i + 1 < ends_.size() && !special_[i + 1] ? stretch_end_[i + 1] : ends_[i])
                                 : stretch_end_[i];
  std::size_t resume = start;  // where the pieces below are counted from
  std::uint64_t total = 0;     // the tokens before it
  if (!special_[i] && ends_[i] - piece_start >= kLongPiece) {
    // Most cuts fall in a run the pattern takes to the piece's end from
    // anywhere; only the others read the rest of the stretch.
    if (cuts_piece_ != i) {
      cuts_piece_ = i;
      cuts_ = encoder_->stable_cuts(text_.substr(0, stop), piece_start, ends_[i]);
      const RunPeriod period = run_period(text_.substr(cuts_.lo, cuts_.run - cuts_.lo));
      period_ = period.p;
      period_lo_ = cuts_.lo + period.from;
      period_hi_ = cuts_.lo + period.to;
    }
    if (Encoder::stable_at(cuts_, text_, start)) return vouched_rest(i, start) + from_[i + 1];
    const std::string_view first = first_from(start, stop);
    if (start + first.size() == ends_[i]) return piece_rest(i, start) + from_[i + 1];
    const std::size_t next = start + first.size();
    if (first.data() == text_.data() + start && !first.empty()) {
      std::optional<std::uint64_t> head;
      if (first.size() < kLongPiece) {
        // A short piece, then maybe a vouched cut ("!" and a mark before
        // "!!!", a line break before "/\n/").
        head = encoder_->token_lengths(first).size();
      } else {
        // A long piece over the rest of a periodic stretch that ends
        // elsewhere (marks before a symbol or a line break; line breaks,
        // then white space holding one): counted through the twin. The
        // stretch is the piece's last one, or the one the cut is in (line
        // breaks before a line break and more line breaks).
        if (period_ != 0 && start >= period_lo_ + period_ && next >= period_hi_)
          head = rest_before_tail(i, {period_lo_, period_hi_, period_}, start, next);
        if (!head && periodic_at(i, start) && next >= periodic_hi_)
          head = rest_before_tail(i, {periodic_lo_, periodic_hi_, periodic_p_}, start, next);
      }
      // The rest of the piece from a vouched cut, or the pieces after as below.
      if (next < ends_[i] && Encoder::stable_at(cuts_, text_, next))
        return (head ? *head : encoder_->token_lengths(first).size()) + vouched_rest(i, next) + from_[i + 1];
      if (head && first.size() >= kLongPiece) {
        resume = next;
        total = *head;
      }
    }
  }
  if (resume == start)
    if (const auto digits = digit_suffix(i, start)) return *digits;
  std::size_t j = i;
  while (j < ends_.size() && ends_[j] < resume) ++j;
  if (resume != start && j < ends_.size() && ends_[j] == resume) return total + from_[j + 1];
  // The pieces from here agree with those of an earlier suffix's split once
  // one ends where a piece of that split ends, as with the text's own.
  bool met = false;
  std::vector<std::pair<std::size_t, std::uint64_t>> walked;  // piece ends, tokens up to them
  encoder_->count_ordinary_pieces(text_.substr(resume, stop - resume), [&](std::string_view piece, std::uint64_t n) {
    total += n;
    const std::size_t end = static_cast<std::size_t>(piece.data() + piece.size() - text_.data());
    while (j < ends_.size() && ends_[j] < end) ++j;
    if (j < ends_.size() && ends_[j] == end) {
      total += from_[j + 1];
      met = true;
      return false;
    }
    if (const auto after = resplit_after(stop, end)) {
      total += *after;
      met = true;
      return false;
    }
    walked.emplace_back(end, total);
    return true;
  });
  if (!met) total += from_[std::min(j + 1, from_.size() - 1)];
  if (walked.size() >= kResplitPieces) {
    // A long walk that met nothing: its split is kept for the cuts after it.
    Resplit& r = resplits_[resplit_next_];
    resplit_next_ = (resplit_next_ + 1) % resplits_.size();
    r.stop = stop;
    r.ends.clear();
    r.after.clear();
    for (const auto& [end, upto] : walked) {
      r.ends.push_back(end);
      r.after.push_back(total - upto);
    }
  }
  return total;
}

std::optional<std::uint64_t> TextCounter::resplit_after(std::size_t stop, std::size_t end) const {
  for (const Resplit& r : resplits_) {
    if (r.stop != stop || r.ends.empty() || end < r.ends.front() || end > r.ends.back()) continue;
    const auto it = std::lower_bound(r.ends.begin(), r.ends.end(), end);
    if (*it == end) return r.after[static_cast<std::size_t>(it - r.ends.begin())];
  }
  return std::nullopt;
}

bool TextCounter::digit_piece(std::size_t k) const {
  static const text::Regex digits(R"(\p{N}+)");
  const std::size_t from = k == 0 ? 0 : ends_[k - 1];
  std::size_t e = 0;
  return !special_[k] && digits.match_at(text_.substr(0, ends_[k]), from, e) && e == ends_[k];
}

std::optional<std::uint64_t> TextCounter::digit_suffix(std::size_t i, std::size_t start) const {
  if (i < digits_lo_ || i > digits_hi_ || digits_lo_ == static_cast<std::size_t>(-1)) {
    if (!digit_piece(i)) return std::nullopt;
    std::size_t lo = i, hi = i;
    while (lo > 0 && digit_piece(lo - 1)) --lo;
    while (hi + 1 < ends_.size() && digit_piece(hi + 1)) ++hi;
    digits_lo_ = lo;
    digits_hi_ = hi;
    digit_chars_.clear();
    for (auto& g : digit_groups_) g.clear();
    const std::size_t from = lo == 0 ? 0 : ends_[lo - 1];
    const std::string_view run = text_.substr(from, ends_[hi] - from);
    std::size_t chars = 0;
    for (const char c : run) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    if (chars != run.size()) {
      for (std::size_t b = 0; b < run.size(); ++b)
        if ((static_cast<unsigned char>(run[b]) & 0xc0) != 0x80) digit_chars_.push_back(static_cast<std::uint32_t>(b));
      digit_chars_.push_back(static_cast<std::uint32_t>(run.size()));
    }
  }
  // Only where the pattern cuts digits in threes: a run of two pieces or more.
  if (digits_hi_ == digits_lo_) return std::nullopt;
  const std::size_t from = digits_lo_ == 0 ? 0 : ends_[digits_lo_ - 1];
  const std::size_t size = ends_[digits_hi_] - from;
  const auto char_start = [&](std::size_t c) { return digit_chars_.empty() ? c : digit_chars_[c]; };
  const std::size_t chars = digit_chars_.empty() ? size : digit_chars_.size() - 1;
  if (chars < 4 || char_start(3) != ends_[digits_lo_] - from) return std::nullopt;
  std::size_t c = start - from;
  if (!digit_chars_.empty()) {
    const auto it = std::lower_bound(digit_chars_.begin(), digit_chars_.end(), static_cast<std::uint32_t>(c));
    if (it == digit_chars_.end() || *it != c) return std::nullopt;
    c = static_cast<std::size_t>(it - digit_chars_.begin());
  }
  const std::size_t r = c % 3;
  auto& groups = digit_groups_[r];
  if (groups.empty()) {
    const std::size_t n = (chars - r + 2) / 3;
    groups.assign(n + 1, 0);
    for (std::size_t m = n; m-- > 0;) {
      const std::size_t a = char_start(r + 3 * m), b = char_start(std::min(chars, r + 3 * m + 3));
      groups[m] = groups[m + 1] + encoder_->token_lengths(text_.substr(from + a, b - a)).size();
    }
  }
  return groups[c / 3] + from_[digits_hi_ + 1];
}

// The rest of piece i from a cut stable_cuts vouches for.
std::uint64_t TextCounter::vouched_rest(std::size_t i, std::size_t start) const {
  // A periodic run's rest is the same bytes as a range from its first
  // period, whose suffix merge is kept once; merges of one repeated letter
  // share no token starts across offsets, so nothing else would.
  if (period_ != 0 && cuts_.run == ends_[i] && start >= period_lo_ + period_) {
    if (period_hi_ == cuts_.run) {
      const std::size_t twin = period_lo_ + (start - period_lo_) % period_;
      piece_rest(i, twin);
      if (const auto kept = kept_range(twin, twin + (ends_[i] - start))) return *kept;
    } else if (const auto before = rest_before_tail(i, {period_lo_, period_hi_, period_}, start, ends_[i])) {
      return *before;
    }
  }
  if (const auto peeled = peeled_rest(i, start)) return *peeled;
  return piece_rest(i, start);
}

// A periodic stretch of piece i that ends before [start, end) does: the
// twin's kept merge, shifted to `start`, gives the tokens of [start, end)
// up to a kept start near the stretch's end; the bytes after it are merged
// alone (once per such cut), when the junction lets the two stand side by
// side.
std::optional<std::uint64_t> TextCounter::rest_before_tail(std::size_t i, Stretch run, std::size_t start,
                                                           std::size_t end) const {
  if (start < run.lo || start >= run.hi) return std::nullopt;
  const std::size_t twin = run.lo + (start - run.lo) % run.p;
  const std::size_t shift = start - twin;
  piece_rest(i, twin);
  if (tail_piece_ != i || tail_tokens_[twin - tail_base_] == kUnknown) return std::nullopt;
  const auto& walk = kept_walk(twin - tail_base_, run.hi - shift - tail_base_);
  std::size_t k = static_cast<std::size_t>(
                      std::upper_bound(walk.begin(), walk.end(), run.hi - shift - tail_base_) - walk.begin()) - 1;
  constexpr int kTries = 8;
  for (int tries = 0; tries < kTries && k > 0; ++tries, --k) {
    const std::size_t cut = tail_base_ + walk[k] + shift;
    if (cut >= end) return cut == end ? std::optional<std::uint64_t>(k) : std::nullopt;
    auto [known, fresh] = tails_after_.try_emplace({cut, end});
    if (fresh) {
      const auto right = encoder_->token_lengths(text_.substr(cut, end - cut), false);
      known->second = {static_cast<std::uint32_t>(right.size()), right.front()};
    }
    const auto [count, r] = known->second;
    const std::uint32_t y = static_cast<std::uint32_t>(walk[k] - walk[k - 1]);
    const auto pair = encoder_->token_lengths(text_.substr(cut - y, y + r));
    if (pair.size() == 2 && pair[0] == y) return k + count;
  }
  return std::nullopt;
}

std::string_view TextCounter::first_from(std::size_t start, std::size_t stop) const {
  if (stop == closed_stop_ && start >= closed_lo_ && start < closed_reach_ &&
      (static_cast<unsigned char>(text_[start]) & 0xc0) != 0x80)
    return text_.substr(start, closed_end_ - start);
  const std::string_view first = encoder_->first_piece(text_.substr(start, stop - start));
  if (first.size() >= kLongPiece && first.data() == text_.data() + start) {
    const std::size_t reach = encoder_->closed_reach(text_.substr(0, stop), start, start + first.size());
    if (reach > start) {
      closed_lo_ = start;
      closed_reach_ = reach;
      closed_end_ = start + first.size();
      closed_stop_ = stop;
    }
  }
  return first;
}

// The merge of a piece's rest from `start`. Merging every rest anew costs the
// piece's length per suffix; instead the rest is cut at a later offset whose
// merge is known. The lowest-rank-first merge of a text never joins across
// that cut when the last token y of the left part's merge and the first token
// r of the right part's merge merge to exactly [y, r] on their own: until the
// first join across the cut, the merges inside y's and r's bytes are chosen
// from the same candidates, in the same order, as in the merge of y r alone,
// which would then join across too. So the rest's merge is the left part's
// merge followed by the known one, and every token start in it becomes known.
std::uint64_t TextCounter::piece_rest(std::size_t i, std::size_t start, std::size_t from) const {
  const std::size_t piece_start = i == 0 ? 0 : ends_[i - 1];
  const std::size_t end = ends_[i];
  const std::string_view rest = text_.substr(start, end - start);
  if (rest.size() == 1 || encoder_->is_token(rest)) return 1;
  if (tail_piece_ != i) {
    tail_piece_ = i;
    tail_base_ = piece_start;
    for (auto& w : walks_) w.clear();
    walk_used_.fill(0);
    tail_tokens_.assign(end - piece_start + 1, kUnknown);
    tail_first_.assign(end - piece_start + 1, 0);
    tail_tokens_.back() = 0;
    if (auto it = merged_.find(i); it != merged_.end()) {
      learn(piece_start, it->second, 0);
      merged_.erase(it);
    } else {
      learn(piece_start, encoder_->token_lengths(text_.substr(piece_start, end - piece_start), false), 0);
    }
  }
  const std::size_t at = start - tail_base_;
  if (tail_tokens_[at] != kUnknown) return tail_tokens_[at];
  constexpr std::size_t kReach = 1024;
  constexpr int kTries = 16;
  int tries = 0;
  for (std::size_t b = std::max(at, from > tail_base_ ? from - tail_base_ : 0) + 1;
       b < tail_tokens_.size() && b - at <= kReach && tries < kTries; ++b) {
    if (tail_tokens_[b] == kUnknown) continue;
    ++tries;
    const std::size_t cut = tail_base_ + b;
    const auto left = encoder_->token_lengths(text_.substr(start, cut - start), false);
    if (cut != end) {
      const std::uint32_t y = left.back();
      const auto pair = encoder_->token_lengths(text_.substr(cut - y, y + tail_first_[b]));
      if (pair.size() != 2 || pair[0] != y) continue;
    }
    learn(start, left, tail_tokens_[b]);
    return tail_tokens_[at];
  }
  learn(start, encoder_->token_lengths(rest, false), 0);
  return tail_tokens_[at];
}

// A cut in a periodic stretch that ends inside the piece ("AAAA" before
// "aaaa"): merges of one repeated letter from different offsets share no
// token starts, so no kept merge meets the rest's before the stretch ends.
// The rest is instead k blocks of whole periods, then a rest from near the
// stretch's end, counted once per offset within a block. When a block's
// last token stands beside both a block's first token and that rest's
// first token (piece_rest's junction test), the rest's merge is k block
// merges followed by the rest's.
bool TextCounter::periodic_at(std::size_t i, std::size_t start) const {
  constexpr std::size_t kMaxPeriod = 8;
  if (periodic_piece_ == i && start >= periodic_lo_ && start < periodic_hi_) return periodic_p_ != 0;
  const std::size_t end = ends_[i];
  periodic_piece_ = i;
  periodic_lo_ = periodic_hi_ = start;
  periodic_p_ = 0;
  if (end - start < 4 * kBlockBytes) return false;
  const std::string_view probe = text_.substr(start, 2 * kBlockBytes);
  for (std::size_t p = 1; p <= kMaxPeriod && periodic_p_ == 0; ++p)
    if (probe.substr(p) == probe.substr(0, probe.size() - p)) periodic_p_ = p;
  if (periodic_p_ == 0) return false;
  std::size_t hi = start + probe.size();
  while (hi < end && text_[hi] == text_[hi - periodic_p_]) ++hi;
  periodic_hi_ = hi;
  return true;
}

// Whole blocks of the period from `start` up to one or two blocks before
// `limit`, when a block's merge stands beside the next block's.
std::optional<TextCounter::Blocks> TextCounter::blocks(std::size_t start, std::size_t limit) const {
  const std::size_t block = kBlockBytes - kBlockBytes % periodic_p_;
  if (limit - start < 3 * block) return std::nullopt;
  const std::size_t k = (limit - start) / block - 1;
  const auto merged = encoder_->token_lengths(text_.substr(start, block), false);
  Blocks out{k * merged.size(), start + k * block, merged.back()};
  if (!stands(out, start + block, merged.front())) return std::nullopt;
  return out;
}

bool TextCounter::stands(const Blocks& b, std::size_t at, std::size_t first) const {
  const auto pair = encoder_->token_lengths(text_.substr(at - b.last, b.last + first));
  return pair.size() == 2 && pair[0] == b.last;
}

std::optional<std::uint64_t> TextCounter::peeled_rest(std::size_t i, std::size_t start) const {
  const std::size_t end = ends_[i];
  if (!periodic_at(i, start) || encoder_->is_token(text_.substr(start, end - start))) return std::nullopt;
  const auto b = blocks(start, periodic_hi_);
  if (!b || !Encoder::stable_at(cuts_, text_, b->near) || encoder_->is_token(text_.substr(b->near, end - b->near)))
    return std::nullopt;
  const std::uint64_t rest = piece_rest(i, b->near, periodic_hi_);
  if (tail_piece_ != i || tail_tokens_[b->near - tail_base_] == kUnknown) return std::nullopt;
  if (!stands(*b, b->near, tail_first_[b->near - tail_base_])) return std::nullopt;
  return b->tokens + rest;
}

// A range inside a periodic stretch whose parts are one piece each: the
// same blocks, then the merge of what is left.
std::optional<std::uint64_t> TextCounter::peeled_range(std::size_t start, std::size_t end) const {
  if (!cuts_.parts || cuts_piece_ != periodic_piece_ || start < cuts_.lo || end > cuts_.run ||
      start < periodic_lo_ || end > periodic_hi_ || periodic_p_ == 0)
    return std::nullopt;
  if (encoder_->is_token(text_.substr(start, end - start))) return 1;
  const auto b = blocks(start, end);
  if (!b) return std::nullopt;
  const auto tail = encoder_->token_lengths(text_.substr(b->near, end - b->near), false);
  if (!stands(*b, b->near, tail.front())) return std::nullopt;
  return b->tokens + tail.size();
}

void TextCounter::learn(std::size_t start, const std::vector<std::uint32_t>& lengths, std::uint64_t after) const {
  std::size_t at = start - tail_base_;
  std::uint64_t left = lengths.size() + after;
  for (const std::uint32_t n : lengths) {
    tail_tokens_[at] = static_cast<std::uint32_t>(left--);
    tail_first_[at] = n;
    at += n;
  }
}

std::uint64_t TextCounter::range(std::size_t start, std::size_t end) const {
  const std::string_view part = text_.substr(start, end - start);
  if (!encoder_) return length_estimate(part);
  if (cuts_.parts) {
    // Any part of the run is one piece alone.
    if (const auto kept = kept_count(start, end)) return *kept;
  } else if (cuts_piece_ == tail_piece_ && start >= cuts_.lo && end <= cuts_.run) {
    if (const auto split = split_range(start, end)) return *split;
  }
  if (const auto peeled = peeled_range(start, end)) return *peeled;
  return encoder_->count(part);
}

// The merge of [start, end) from the kept one. In a periodic run, through
// the twin the suffixes use, so that the kept walk from it is not dropped
// for one from here.
std::optional<std::uint64_t> TextCounter::kept_count(std::size_t start, std::size_t end) const {
  if (period_ != 0 && cuts_piece_ == tail_piece_ && start >= period_lo_ + period_ && end <= period_hi_) {
    const std::size_t twin = period_lo_ + (start - period_lo_) % period_;
    if (tail_tokens_[twin - tail_base_] == kUnknown) return std::nullopt;
    return kept_range(twin, twin + (end - start));
  }
  return kept_range(start, end);
}

// A range in a run whose parts split into pieces when they stand alone
// (white space up to its last line break, then blanks; a line break, then
// "/\n/"): a short first piece merged alone, then a piece counted from the
// kept merge, then what is left.
std::optional<std::uint64_t> TextCounter::split_range(std::size_t start, std::size_t end) const {
  std::uint64_t total = 0;
  for (int k = 0; k < 2 && start < end; ++k) {
    const std::string_view first = encoder_->first_piece(text_.substr(start, end - start));
    if (first.empty() || first.data() != text_.data() + start) return std::nullopt;
    const std::size_t stop = start + first.size();
    if (const auto kept = kept_count(start, stop)) {
      const std::uint64_t rest = stop < end ? encoder_->count(text_.substr(stop, end - stop)) : 0;
      return total + *kept + rest;
    }
    if (first.size() >= kLongPiece) return std::nullopt;
    total += encoder_->token_lengths(first).size();
    start = stop;
  }
  return std::nullopt;
}

// The token starts of the kept merge from `first` (offsets in the piece) up
// to `stop`, walked once and kept while ranges keep starting there (a
// periodic run's twin does). One walk per offset within a period, so that
// twins of chunks at alternating offsets do not walk the run again each time;
// the walks of a twin in the piece's last stretch and of one in the stretch
// a cut is in are kept side by side.
const std::vector<std::size_t>& TextCounter::kept_walk(std::size_t first, std::size_t stop) const {
  std::size_t slot = 0;
  while (slot < walks_.size() && (walks_[slot].empty() || walks_[slot].front() != first)) ++slot;
  if (slot == walks_.size()) {
    // The least recently used goes.
    slot = static_cast<std::size_t>(std::min_element(walk_used_.begin(), walk_used_.end()) - walk_used_.begin());
    walks_[slot].assign(1, first);
  }
  walk_used_[slot] = ++walk_clock_;
  auto& walk = walks_[slot];
  for (std::size_t at = walk.back(); at < stop && at + tail_first_[at] <= stop && tail_first_[at] != 0;) {
    at += tail_first_[at];
    walk.push_back(at);
  }
  return walk;
}

// A range inside one run whose suffix merge from `start` is kept: standing
// alone it is one piece. Its merge is the kept tokens before some kept start
// b, then [b, end) merged alone, when the junction lets the two stand side
// by side (as in piece_rest). The kept tokens before b are what merging
// [start, b) alone gives: no merge of the suffix joined across b, so the
// lowest-rank, leftmost choices left of b are the same without the rest.
std::optional<std::uint64_t> TextCounter::kept_range(std::size_t start, std::size_t end) const {
  if (tail_piece_ == static_cast<std::size_t>(-1) || cuts_piece_ != tail_piece_ || start >= end ||
      start < cuts_.lo || end > cuts_.run || start < tail_base_)
    return std::nullopt;
  const std::size_t first = start - tail_base_, stop = end - tail_base_;
  if (tail_tokens_[first] == kUnknown) return std::nullopt;
  const std::string_view part = text_.substr(start, end - start);
  if (part.size() == 1 || encoder_->is_token(part)) return 1;
  const auto& walk = kept_walk(first, stop);
  std::size_t k = static_cast<std::size_t>(std::upper_bound(walk.begin(), walk.end(), stop) - walk.begin()) - 1;
  if (walk[k] == stop) return k;
  // Back off a few kept starts when the junction would join.
  constexpr int kTries = 8;
  for (int tries = 0; tries < kTries; ++tries) {
    const std::size_t at = walk[k];
    const auto right = encoder_->token_lengths(text_.substr(tail_base_ + at, stop - at), false);
    if (k == 0) return right.size();
    const std::uint32_t y = static_cast<std::uint32_t>(at - walk[k - 1]);
    const auto pair = encoder_->token_lengths(text_.substr(tail_base_ + at - y, y + right.front()));
    if (pair.size() == 2 && pair[0] == y) return k + right.size();
    --k;
  }
  return std::nullopt;
}

std::uint64_t count_message_tokens(std::string_view model, const std::vector<core::Message>& messages) {
  std::uint64_t total = 2;
  for (const auto& m : messages) total += message_cost(model, m);
  return total;
}

std::vector<core::Message> trim_messages(std::string_view model, const std::vector<core::Message>& messages,
                                         std::uint64_t max_tokens) {
  std::vector<std::uint64_t> costs;
  costs.reserve(messages.size());
  std::uint64_t total = 2;
  for (const auto& m : messages) total += costs.emplace_back(message_cost(model, m));
  if (total <= max_tokens) return messages;

  std::vector<std::size_t> rest;
  std::uint64_t used = 2;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == core::Role::System) {
      used += costs[i];
    } else {
      rest.push_back(i);
    }
  }
  // Walk back from the newest; stop at the first that does not fit.
  std::size_t first_kept = rest.size();
  for (std::size_t k = rest.size(); k-- > 0;) {
    const std::uint64_t with = used + costs[rest[k]];
    if (k + 1 != rest.size() && with > max_tokens) break;
    used = with;
    first_kept = k;
  }
  // A tool result whose assistant call was cut off would be refused.
  std::set<std::string_view> kept_calls;
  for (std::size_t k = first_kept; k < rest.size(); ++k)
    for (const auto& call : messages[rest[k]].tool_calls) kept_calls.insert(call.id);
  while (first_kept < rest.size()) {
    const core::Message& head = messages[rest[first_kept]];
    if (head.role != core::Role::Tool || !head.tool_call_id || kept_calls.count(*head.tool_call_id)) break;
    ++first_kept;
  }

  std::vector<core::Message> out;
  for (const auto& m : messages)
    if (m.role == core::Role::System) out.push_back(m);
  for (std::size_t k = first_kept; k < rest.size(); ++k) out.push_back(messages[rest[k]]);
  return out;
}

}  // namespace qv::tokenizers
