#include "agents/plan_execute.hpp"

#include <fmt/format.h>

#include "core/plan.hpp"
#include "text/unicode.hpp"

namespace qv::agents {

std::vector<std::string> plan_execute_plan_helper(std::string_view reply) { return core::plan_steps(reply); }

std::string plan_execute_step_prompt(std::string_view task, const std::vector<std::string>& plan, std::size_t index,
                                     std::string_view prior, std::string_view step) {
  std::string out = fmt::format("Original task:\n{}\n\nFull plan:\n", task);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) out += '\n';
    fmt::format_to(std::back_inserter(out), "{}. {}", i + 1, plan[i]);
  }
  out += '\n';
  if (!text::trim(prior).empty()) {
    out += "\nPrior step outputs:";
    out += prior;
    out += '\n';
  }
  fmt::format_to(std::back_inserter(out), "\nNow execute step {} of {}:\n{}\n\nOutput ONLY the result of this step.",
                 index + 1, plan.size(), step);
  return out;
}

}  // namespace qv::agents
