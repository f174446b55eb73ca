#include "retrieval/eval_gen.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "retrieval/llm_common.hpp"
#include "rt/fan_out.hpp"
#include "text/unicode.hpp"
#include "trace/trace.hpp"

namespace qv::retrieval {

double parse_judge_reply(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return 0.0;
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t[0] == '1') return 1.0;
  if (t[0] == '0') return 0.0;
  if (t.size() >= 3 && t.compare(0, 3, "yes") == 0) return 1.0;
  return 0.0;
}

std::string build_faithfulness_prompt(const std::vector<std::string>& contexts, std::string_view answer) {
  std::string joined;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += fmt::format("[{}] {}", i + 1, contexts[i]);
  }
  return fmt::format(
      "CONTEXTS:\n{}\n\nANSWER:\n{}\n\nCriterion: every factual claim in the ANSWER is supported by the CONTEXTS. "
      "Reply 1 if supported, 0 if any claim is unsupported or contradicted.",
      joined, answer);
}

std::string build_relevance_prompt(std::string_view query, std::string_view answer) {
  return fmt::format(
      "QUERY:\n{}\n\nANSWER:\n{}\n\nCriterion: the ANSWER directly addresses the QUERY (not off-topic, not "
      "evasive). Reply 1 if it does, 0 otherwise.",
      query, answer);
}

std::string build_correctness_prompt(std::string_view query, std::string_view reference, std::string_view answer) {
  return fmt::format(
      "QUERY:\n{}\n\nREFERENCE ANSWER:\n{}\n\nCANDIDATE ANSWER:\n{}\n\nCriterion: the CANDIDATE conveys the same "
      "essential information as the REFERENCE (paraphrase + extra detail OK; missing or wrong information NOT ok). "
      "Reply 1 if equivalent, 0 otherwise.",
      query, reference, answer);
}

boost::asio::awaitable<JudgeVerdict> ask_judge(core::ChatModelPtr judge, std::string prompt) {
  JudgeVerdict v;
  try {
    auto call = ask_text(std::move(judge), std::string(kJudgeDigitPrompt), std::move(prompt), 8);
    std::string reply = co_await std::move(call);
    v.score = parse_judge_reply(reply);
  } catch (const qv::Error& e) {
    v.failure = e;
  }
  co_return v;
}

boost::asio::awaitable<CaseEvaluation> evaluate_case(core::ChatModelPtr judge, GenerationCase c,
                                                     bool check_correctness) {
  CaseEvaluation out;
  auto take = [&out](JudgeVerdict v) {
    ++out.calls;
    if (v.failure) out.failures.push_back(std::move(*v.failure));
    return v.score;
  };
  std::string faithful = build_faithfulness_prompt(c.contexts, c.answer);
  JudgeVerdict f = co_await ask_judge(judge, std::move(faithful));
  out.faithfulness = take(std::move(f));
  std::string relevant = build_relevance_prompt(c.query, c.answer);
  JudgeVerdict r = co_await ask_judge(judge, std::move(relevant));
  out.answer_relevance = take(std::move(r));
  if (check_correctness && c.reference_answer) {
    std::string correct = build_correctness_prompt(c.query, *c.reference_answer, c.answer);
    JudgeVerdict x = co_await ask_judge(judge, std::move(correct));
    out.correctness = take(std::move(x));
  }
  out.query = std::move(c.query);
  co_return out;
}

boost::asio::awaitable<GenerationReport> evaluate_generation(core::ChatModelPtr judge,
                                                             std::vector<GenerationCase> cases,
                                                             std::uint64_t max_concurrency, bool skip_correctness) {
  if (cases.empty()) throw qv::Error::other("evaluate_generation: empty cases");
  const auto limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_concurrency, std::numeric_limits<std::size_t>::max()));
  auto fanned = rt::fan_out<CaseEvaluation>(cases.size(), limit, [&](std::size_t i) {
    const bool correctness = cases[i].reference_answer.has_value() && !skip_correctness;
    return evaluate_case(judge, std::move(cases[i]), correctness);
  });
  std::vector<rt::Joined<CaseEvaluation>> joined = co_await std::move(fanned);

  GenerationReport report;
  report.per_case.reserve(joined.size());
  std::size_t calls = 0, failed = 0;
  const qv::Error* first = nullptr;
  for (auto& j : joined) {
    if (const rt::JoinError* f = j.failure()) throw qv::Error::other("eval task join: " + f->describe());
    if (const qv::Error* e = j.error()) throw *e;  // evaluate_case catches every judge error
    report.per_case.push_back(std::move(j.value()));
  }
  for (const auto& c : report.per_case) {
    calls += c.calls;
    failed += c.failures.size();
    if (!first && !c.failures.empty()) first = &c.failures.front();
  }
  if (calls > 0 && failed == calls) throw *first;
  if (failed > 0)
    trace::event(trace::Level::Warn, "quorvane_retrieval", "evaluate_generation: failed judge calls scored 0.0",
                 {{"failed", std::to_string(failed)},
                  {"calls", std::to_string(calls)},
                  {"first_error", first->what()}});

  double f = 0.0, r = 0.0, x = 0.0;
  std::size_t nx = 0;
  for (const auto& c : report.per_case) {
    f += c.faithfulness;
    r += c.answer_relevance;
    if (c.correctness) {
      x += *c.correctness;
      ++nx;
    }
  }
  const auto n = static_cast<double>(report.per_case.size());
  report.faithfulness_macro = f / n;
  report.answer_relevance_macro = r / n;
  if (nx > 0) report.correctness_macro = x / static_cast<double>(nx);
  co_return report;
}

}  // namespace qv::retrieval
