// Text metrics, the per-case scorers of an evaluation run and the mean of
// each scorer over a run. Characters are Unicode scalar values.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/eval_records.hpp"
#include "core/llm_judge.hpp"

namespace qv::core {

bool exact_match(std::string_view actual, std::string_view expected);
std::size_t levenshtein(std::string_view a, std::string_view b);
// The same distance over code-point sequences.
std::size_t levenshtein_chars(const std::vector<char32_t>& a, const std::vector<char32_t>& b);
float levenshtein_ratio(std::string_view a, std::string_view b);
float jaccard_similarity(std::string_view a, std::string_view b);
// Bytes the calling thread keeps for jaccard_similarity between calls (for tests).
std::size_t jaccard_thread_bytes() noexcept;
bool json_validity(std::string_view text);
// Cosine similarity in f32, summed in index order; 0.0 when either vector is
// all zeros (never NaN). Throws Error::invalid_input for unequal lengths.
float embedding_cosine(const std::vector<float>& a, const std::vector<float>& b);

// Whether `pattern` matches anywhere in `text`. Throws Error::parse for a
// pattern that does not compile and Error::invalid_input for a match that
// exceeds the engine's limits (caller patterns run on model output, so a
// runaway one must end). Compiled patterns are kept for reuse.
bool regex_match(std::string_view text, std::string_view pattern);

struct ScoreOutcome {
  std::optional<std::string> explanation;
  double score = 0.0;
};

class Scorer {
 public:
  virtual ~Scorer() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual asio::awaitable<ScoreOutcome> score(std::string input, std::string output,
                                              std::optional<std::string> expected) const = 0;
};
using ScorerPtr = std::shared_ptr<const Scorer>;

ScorerPtr exact_match_scorer();
ScorerPtr jaccard_scorer();
ScorerPtr levenshtein_scorer();
ScorerPtr contains_all_scorer(std::vector<std::string> required);
ScorerPtr regex_scorer(std::string pattern);
// Stored under `name` when given, else "llm_judge".
ScorerPtr llm_judge_scorer(ChatModelPtr model, std::optional<std::string> criteria,
                           std::optional<std::string> name = std::nullopt);

// Per scorer name, the mean "score" over the error-free cases (a missing or
// non-number score counts as 0.0).
EvalAggregate aggregate_eval_means(const std::vector<EvalCaseResult>& results);

}  // namespace qv::core
