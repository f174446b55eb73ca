#include "core/trajectory.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/evaluators.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

std::vector<char32_t> joined_names(const std::vector<TrajectoryStep>& steps) {
  std::string joined;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) joined += '\x1f';
    joined += steps[i].tool;
  }
  return text::code_points(joined);
}

}  // namespace

double evaluate_trajectory(const std::vector<TrajectoryStep>& actual, const std::vector<TrajectoryStep>& expected,
                           TrajectoryPolicy policy) {
  const std::size_t n = actual.size(), m = expected.size();
  switch (policy) {
    case TrajectoryPolicy::ContainsAll: {
      if (m == 0) return 1.0;
      std::unordered_set<std::string_view> used;
      for (const auto& s : actual) used.insert(s.tool);
      std::size_t found = 0;
      for (const auto& e : expected) found += used.count(e.tool);
      return static_cast<double>(found) / static_cast<double>(m);
    }
    case TrajectoryPolicy::ExactOrder: {
      if (n != m) return 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (actual[i].tool != expected[i].tool) return 0.0;
      return 1.0;
    }
    case TrajectoryPolicy::Subsequence: {
      if (m == 0) return 1.0;
      std::vector<std::size_t> prev(m + 1, 0), cur(m + 1, 0);
      for (const auto& a : actual) {
        for (std::size_t j = 1; j <= m; ++j)
          cur[j] = a.tool == expected[j - 1].tool ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
        std::fill(cur.begin(), cur.end(), 0);
      }
      return static_cast<double>(prev[m]) / static_cast<double>(m);
    }
    case TrajectoryPolicy::Levenshtein: {
      if (n == 0 && m == 0) return 1.0;
      const auto a = joined_names(actual), e = joined_names(expected);
      const std::size_t l = std::max(a.size(), e.size());
      if (l == 0) return 1.0;
      return 1.0 - static_cast<double>(levenshtein_chars(a, e)) / static_cast<double>(l);
    }
  }
  return 0.0;
}

}  // namespace qv::core
