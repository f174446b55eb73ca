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
  // Match masks per distinct pattern character; Latin-1 through a table.
  std::vector<std::uint64_t> masks;
  std::array<std::int32_t, 256> small;
  small.fill(-1);
  std::unordered_map<char32_t, std::int32_t> large;
  auto row_of = [&](char32_t c, bool create) -> std::int32_t {
    std::int32_t* slot = nullptr;
    if (c < 256) {
      slot = &small[c];
    } else {
      auto it = large.find(c);
      if (it == large.end()) {
        if (!create) return -1;
        it = large.emplace(c, -1).first;
      }
      slot = &it->second;
    }
    if (*slot < 0 && create) {
      *slot = static_cast<std::int32_t>(masks.size() / words);
      masks.resize(masks.size() + words, 0);
    }
    return *slot;
  };
  for (std::size_t i = 0; i < m; ++i) {
    std::int32_t r = row_of(a[i], true);
    masks[static_cast<std::size_t>(r) * words + i / 64] |= std::uint64_t{1} << (i % 64);
  }
  std::vector<std::uint64_t> vp(words, ~std::uint64_t{0}), vn(words, 0);
  const std::vector<std::uint64_t> none(words, 0);
  const std::uint64_t last_bit = std::uint64_t{1} << ((m - 1) % 64);
  std::size_t score = m;
  for (std::size_t j = 0; j < n; ++j) {
    std::int32_t r = row_of(b[j], false);
    const std::uint64_t* eq_row = r < 0 ? none.data() : masks.data() + static_cast<std::size_t>(r) * words;
    int carry = 1;  // the top row grows by one per column
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t eq = eq_row[w];
      const std::uint64_t pv = vp[w], mv = vn[w];
      const std::uint64_t xv = eq | mv;
      if (carry < 0) eq |= 1;
      const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      std::uint64_t ph = mv | ~(xh | pv);
      std::uint64_t mh = pv & xh;
      const std::uint64_t top = w + 1 == words ? last_bit : std::uint64_t{1} << 63;
      const int out = (ph & top) ? 1 : (mh & top) ? -1 : 0;
      ph <<= 1;
      mh <<= 1;
      if (carry < 0)
        mh |= 1;
      else if (carry > 0)
        ph |= 1;
      vp[w] = mh | ~(xv | ph);
      vn[w] = ph & xv;
      carry = out;
    }
    score = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(score) + carry);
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

class ExactMatchScorer final : public Scorer {
 public:
  std::string_view name() const noexcept override { return "exact_match"; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output,
                                      std::optional<std::string> expected) const override {
    if (!expected) throw requires_expected("ExactMatchScorer");
    co_return ScoreOutcome{std::nullopt, exact_match(output, *expected) ? 1.0 : 0.0};
  }
};

class JaccardScorer final : public Scorer {
 public:
  std::string_view name() const noexcept override { return "jaccard"; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output,
                                      std::optional<std::string> expected) const override {
    if (!expected) throw requires_expected("JaccardScorer");
    co_return ScoreOutcome{std::nullopt, clamp01(jaccard_similarity(output, *expected))};
  }
};

class LevenshteinScorer final : public Scorer {
 public:
  std::string_view name() const noexcept override { return "levenshtein"; }
  asio::awaitable<ScoreOutcome> score(std::string, std::string output,
                                      std::optional<std::string> expected) const override {
    if (!expected) throw requires_expected("LevenshteinScorer");
    co_return ScoreOutcome{std::nullopt, clamp01(levenshtein_ratio(output, *expected))};
  }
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

ScorerPtr exact_match_scorer() { return std::make_shared<ExactMatchScorer>(); }
ScorerPtr jaccard_scorer() { return std::make_shared<JaccardScorer>(); }
ScorerPtr levenshtein_scorer() { return std::make_shared<LevenshteinScorer>(); }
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
