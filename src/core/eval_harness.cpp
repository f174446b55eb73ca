#include "core/eval_harness.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "rt/task_set.hpp"

namespace qv::core {
namespace {

// Scores one case whose target answered; scorer failures are data.
asio::awaitable<EvalCaseResult> score_case(EvalCase c, std::string output, std::vector<ScorerPtr> scorers) {
  EvalCaseResult result;
  for (const ScorerPtr& scorer : scorers) {
    nlohmann::json entry = nlohmann::json::object();
    try {
      auto scoring = scorer->score(c.input, output, c.expected);
      ScoreOutcome s = co_await std::move(scoring);
      entry["explanation"] = s.explanation ? nlohmann::json(*s.explanation) : nlohmann::json(nullptr);
      entry["score"] = std::isfinite(s.score) ? nlohmann::json(s.score) : nlohmann::json(nullptr);
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::Cancelled) throw;
      entry["explanation"] = "scorer error: " + e.display();
      entry["score"] = 0.0;
    }
    result.scores[std::string(scorer->name())] = std::move(entry);
  }
  result.input = std::move(c.input);
  result.expected = std::move(c.expected);
  result.output = std::move(output);
  result.metadata = std::move(c.metadata);
  co_return result;
}

}  // namespace

asio::awaitable<EvalReport> run_eval_harness(std::vector<EvalCase> cases, EvalTargetPtr target,
                                             std::vector<ScorerPtr> scorers, std::uint64_t max_parallel) {
  const std::size_t bound = static_cast<std::size_t>(std::max<std::uint64_t>(max_parallel, 1));
  std::vector<std::optional<EvalCaseResult>> slots(cases.size());
  std::vector<std::size_t> case_of_task;  // spawn index -> case index
  rt::TaskSet<EvalCaseResult> running;

  auto collect = [&](rt::Joined<EvalCaseResult> done) {
    const std::size_t k = case_of_task.at(done.index);
    if (done.ok()) {
      slots[k] = std::move(done.value());
      return;
    }
    if (const Error* e = done.error()) throw *e;
    std::rethrow_exception(done.failure()->exception ? done.failure()->exception
                                                     : std::make_exception_ptr(Error::cancelled()));
  };

  for (std::size_t k = 0; k < cases.size(); ++k) {
    while (running.size() >= bound) {
      auto done = co_await running.join_next();
      collect(std::move(*done));
    }
    EvalCase c = std::move(cases[k]);
    std::optional<std::string> output;
    std::optional<std::string> failure;
    try {
      auto call = target->call(c.input);
      output = co_await std::move(call);
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::Cancelled) throw;
      failure = e.display();
    }
    if (failure) {
      EvalCaseResult r;
      r.input = std::move(c.input);
      r.expected = std::move(c.expected);
      r.error = std::move(failure);
      r.metadata = std::move(c.metadata);
      slots[k] = std::move(r);
      continue;
    }
    case_of_task.push_back(k);
    running.spawn(score_case(std::move(c), std::move(*output), scorers));
  }
  while (auto done = co_await running.join_next()) collect(std::move(*done));

  EvalReport report;
  report.per_case.reserve(slots.size());
  for (auto& slot : slots) report.per_case.push_back(std::move(*slot));
  report.aggregate = aggregate_eval_means(report.per_case);
  co_return report;
}

}  // namespace qv::core
