// The evaluation harness: a golden dataset run through a target and graded
// by scorers, a bounded number of cases at once, into one report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/eval_records.hpp"
#include "core/evaluators.hpp"

namespace qv::core {

struct EvalCase {
  std::string input;
  std::optional<std::string> expected;
  nlohmann::json metadata;  // null when none; carried to the report untouched
};

// The operation under evaluation. A qv::Error it throws is recorded on its
// case; anything else aborts the run and is rethrown from the harness.
class EvalTarget {
 public:
  virtual ~EvalTarget() = default;
  virtual asio::awaitable<std::string> call(std::string input) const = 0;
};
using EvalTargetPtr = std::shared_ptr<const EvalTarget>;

// Target calls run one at a time, in case order; up to max(max_parallel, 1)
// cases are between their target call and their last scorer at once (the
// scorers of a case run one after another). Results stay in case order.
asio::awaitable<EvalReport> run_eval_harness(std::vector<EvalCase> cases, EvalTargetPtr target,
                                             std::vector<ScorerPtr> scorers, std::uint64_t max_parallel);

}  // namespace qv::core
