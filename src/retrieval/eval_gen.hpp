// Generation evaluation: a judge model answers yes/no questions about a
// generated answer (faithfulness, relevance, correctness), one digit each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

namespace qv::retrieval {

inline constexpr std::string_view kJudgeDigitPrompt =
    "You are a strict evaluator. Reply with exactly one digit: 1 if the criterion is met, 0 if it is not. No "
    "explanation. No punctuation.";

// A first "1" or "0" decides; otherwise at least three bytes starting "yes"
// (ASCII case ignored, white space trimmed) give 1.0; anything else 0.0.
double parse_judge_reply(std::string_view text);

std::string build_faithfulness_prompt(const std::vector<std::string>& contexts, std::string_view answer);
std::string build_relevance_prompt(std::string_view query, std::string_view answer);
std::string build_correctness_prompt(std::string_view query, std::string_view reference, std::string_view answer);

// A verdict, and the failure when the judge call failed (scored 0.0).
struct JudgeVerdict {
  double score = 0.0;
  std::optional<qv::Error> failure;
};

boost::asio::awaitable<JudgeVerdict> ask_judge(core::ChatModelPtr judge, std::string prompt);

struct GenerationCase {
  std::string query;
  std::string answer;
  std::vector<std::string> contexts;
  std::optional<std::string> reference_answer;
};

struct CaseEvaluation {
  std::string query;
  double faithfulness = 0.0;
  double answer_relevance = 0.0;
  std::optional<double> correctness;
  std::size_t calls = 0;                  // judge calls made
  std::vector<qv::Error> failures;        // of those, the failed ones, in question order
};

// The case's questions one after the other; never fails.
boost::asio::awaitable<CaseEvaluation> evaluate_case(core::ChatModelPtr judge, GenerationCase c,
                                                     bool check_correctness);

struct GenerationReport {
  double faithfulness_macro = 0.0;
  double answer_relevance_macro = 0.0;
  std::optional<double> correctness_macro;
  std::vector<CaseEvaluation> per_case;  // input order, by position
};

// At most max(max_concurrency, 1) cases at once. Empty:
// Error::other("evaluate_generation: empty cases"). When every judge call
// failed the first failure (input order) is thrown rather than a report of
// zeros; partial failures score 0.0 and are traced at WARN.
boost::asio::awaitable<GenerationReport> evaluate_generation(core::ChatModelPtr judge,
                                                             std::vector<GenerationCase> cases,
                                                             std::uint64_t max_concurrency, bool skip_correctness);

}  // namespace qv::retrieval
