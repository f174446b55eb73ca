#include "core/evaluators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bit-parallel edit distance (Myers, in Hyyrö's blocked form): the shorter
// text is the pattern, one 64-bit word per 64 of its characters.
std::size_t bit_parallel_distance(const char32_t* a, std::size_t m, const char32_t* b, std::size_t n) {
  const std::size_t words = (m + 63) / 64;
  // Match masks per distinct pattern character: Latin-1 through a table,
  // the rest through a small open-addressing table (a power of two at least
  // twice the pattern's length, so probes stay short).
  std::vector<std::uint64_t> masks;
  std::array<std::int32_t, 256> small;
  small.fill(-1);
  std::size_t cap = 16;
  while (cap < 2 * m) cap <<= 1;
  std::vector<std::pair<char32_t, std::int32_t>> large(cap, {0, -1});
  auto slot_of = [&](char32_t c) -> std::int32_t& {
    if (c < 256) return small[c];
    std::size_t h = (static_cast<std::size_t>(c) * 0x9E3779B97F4A7C15ull) >> 32;
    for (;; ++h) {
      auto& e = large[h & (cap - 1)];
      if (e.second < 0 || e.first == c) {
        e.first = c;
        return e.second;
      }
    }
  };
  for (std::size_t i = 0; i < m; ++i) {
    std::int32_t& slot = slot_of(a[i]);
    if (slot < 0) {
      slot = static_cast<std::int32_t>(masks.size() / words);
      masks.resize(masks.size() + words, 0);
    }
    masks[static_cast<std::size_t>(slot) * words + i / 64] |= std::uint64_t{1} << (i % 64);
  }
  // Each text character's row, looked up once (-1: no match anywhere).
  std::vector<std::int32_t> rows(n);
  for (std::size_t j = 0; j < n; ++j) {
    const char32_t c = b[j];
    if (c < 256) {
      rows[j] = small[c];
      continue;
    }
    std::size_t h = (static_cast<std::size_t>(c) * 0x9E3779B97F4A7C15ull) >> 32;
    for (;; ++h) {
      const auto& e = large[h & (cap - 1)];
      if (e.second < 0 || e.first == c) {
        rows[j] = e.second < 0 ? -1 : e.second;
        break;
      }
    }
  }
  struct Column {
    std::uint64_t vp = ~std::uint64_t{0};
    std::uint64_t vn = 0;
  };
  std::vector<Column> cols(words);
  const std::vector<std::uint64_t> none(words, 0);
  const std::uint64_t last_bit = std::uint64_t{1} << ((m - 1) % 64);
  std::size_t score = m;
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t r = rows[j];
    const std::uint64_t* eq_row = r < 0 ? none.data() : masks.data() + static_cast<std::size_t>(r) * words;
    // Horizontal deltas carried down from word to word; the top row grows by
    // one per column, so the first word receives +1.
    std::uint64_t hp_carry = 1, hn_carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      Column& c = cols[w];
      const std::uint64_t x = eq_row[w] | hn_carry;
      const std::uint64_t d0 = (((x & c.vp) + c.vp) ^ c.vp) | x | c.vn;
      std::uint64_t hp = c.vn | ~(d0 | c.vp);
      std::uint64_t hn = d0 & c.vp;
      const std::uint64_t hp_in = hp_carry, hn_in = hn_carry;
      if (w + 1 < words) {
        hp_carry = hp >> 63;
        hn_carry = hn >> 63;
      } else {
        hp_carry = (hp & last_bit) != 0;
        hn_carry = (hn & last_bit) != 0;
      }
      hp = (hp << 1) | hp_in;
      hn = (hn << 1) | hn_in;
      c.vp = hn | ~(d0 | hp);
      c.vn = hp & d0;
    }
    score = score + hp_carry - hn_carry;
  }
  return score;
}

std::unordered_set<std::string> token_set(std::string_view s) {
  std::unordered_set<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      auto d = text::decode_utf8(s, i);
      if (!text::is_white_space(d.cp)) break;
      i += d.size;
    }
    std::size_t start = i;
    while (i < s.size()) {
      auto d = text::decode_utf8(s, i);
      if (text::is_white_space(d.cp)) break;
      i += d.size;
    }
    if (i > start) out.insert(text::to_lower(s.substr(start, i - start)));
  }
  return out;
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
  explicit LlmJudgeScorer(LlmJudge judge) : judge_(std::move(judge)) {}
  std::string_view name() const noexcept override { return "llm_judge"; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output,
                                      std::optional<std::string> expected) const override {
    if (!expected) throw requires_expected("LlmJudgeScorer");
    JudgeScore s = co_await llm_judge_score(judge_, std::move(output), std::move(*expected));
    co_return ScoreOutcome{std::move(s.reasoning), std::min(static_cast<double>(s.score), 1.0)};
  }

 private:
  LlmJudge judge_;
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
    text::RegexOptions options;
    options.match_limit = 1'000'000;
    options.depth_limit = 100'000;
    auto compiled = std::make_shared<const text::Regex>(pattern, options);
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
  auto sa = token_set(a), sb = token_set(b);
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
    (void)json::parse(text);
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
  } catch (const text::RegexError& e) {
    throw Error::parse("regex `" + std::string(pattern) + "` gave up: " + e.what());
  }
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
ScorerPtr llm_judge_scorer(ChatModelPtr model, std::optional<std::string> criteria) {
  return std::make_shared<LlmJudgeScorer>(llm_judge_new(std::move(model), std::move(criteria)));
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
