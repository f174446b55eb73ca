// Scoring the tools an agent called against the ones a case expected.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core {

struct TrajectoryStep {
  std::string tool;
  std::optional<nlohmann::json> input;  // carried, never compared
};

enum class TrajectoryPolicy { ContainsAll, ExactOrder, Subsequence, Levenshtein };

// A score in [0, 1]; only tool names are compared, byte-exact.
double evaluate_trajectory(const std::vector<TrajectoryStep>& actual, const std::vector<TrajectoryStep>& expected,
                           TrajectoryPolicy policy);

}  // namespace qv::core
