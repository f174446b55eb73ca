#include "core/evaluators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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

// The lower-cased text and its distinct white-space separated tokens.
// Lower-casing the whole text at once gives the same tokens as lower-casing
// each one: no white space is case-ignorable, so the final-sigma context
// never reaches across a separator, and no mapping yields white space.
struct TokenSet {
  std::string lowered;
  std::unordered_set<std::string_view> tokens;
};

bool all_ascii(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void token_set(std::string_view s, TokenSet& out) {
  const bool ascii = all_ascii(s);
  out.lowered = ascii ? text::ascii_lower(s) : text::to_lower(s);
  const std::string_view t = out.lowered;
  auto space_at = [&](std::size_t i, std::size_t& size) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      size = 1;
      return c == ' ' || (c >= '\t' && c <= '\r');
    }
    auto d = text::decode_utf8(t, i);
    size = d.size;
    return text::is_white_space(d.cp);
  };
  std::size_t i = 0, size = 0;
  while (i < t.size()) {
    while (i < t.size() && space_at(i, size)) i += size;
    const std::size_t start = i;
    while (i < t.size() && !space_at(i, size)) i += size;
    if (i > start) out.tokens.insert(t.substr(start, i - start));
  }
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
  TokenSet ta, tb;
  token_set(a, ta);
  token_set(b, tb);
  const auto& sa = ta.tokens;
  const auto& sb = tb.tokens;
  if (sa.empty() && sb.empty()) return 1.0f;
  const auto& small = sa.size() <= sb.size() ? sa : sb;
  const auto& large = sa.size() <= sb.size() ? sb : sa;
  std::size_t common = 0;
  for (const auto& t : small) common += large.count(t);
  const std::size_t uni = large.size() + (small.size() - common);
  return static_cast<float>(common) / static_cast<float>(uni);
}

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
