// The texts of plan-and-execute: a planner's reply read as steps, and the
// executor's instruction for one step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agents {

// One step per line of the reply that holds text once its list marker is gone.
std::vector<std::string> plan_execute_plan_helper(std::string_view reply);

// The instruction for step `index` (from 0) of `plan`, with what the earlier
// steps gave (`prior`, left out when blank).
std::string plan_execute_step_prompt(std::string_view task, const std::vector<std::string>& plan, std::size_t index,
                                     std::string_view prior, std::string_view step);

}  // namespace qv::agents
