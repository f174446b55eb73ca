// A supervising agent that delegates to named worker agents through the
// "handoff" tool and states its answer through the "finish" tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/react.hpp"

namespace qv::agents {

using WorkerMap = std::unordered_map<std::string, ReactAgentPtr>;

struct SupervisorConfig {
  std::optional<std::string> system_prompt;
  std::uint32_t max_hops = 6;  // supervising model turns
};

struct SupervisorAgent {
  ReactAgent agent;   // the supervising model with "handoff" and "finish"
  WorkerMap workers;  // names copied, agents shared
};

// The map's names in its iteration order.
std::vector<std::string> supervisor_worker_names(const WorkerMap& workers);

// A run of the supervisor ends when its model answers without tools, after
// max_hops turns, or after the tools turn that answered a "finish" call.
// Throws GraphError when the inner agent cannot be built.
SupervisorAgent supervisor_agent_new(core::ChatModelPtr model, WorkerMap workers, SupervisorConfig config);

}  // namespace qv::agents
