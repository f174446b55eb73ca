// A whole agent offered as one tool: each call runs the child on the task
// alone and returns its final answer with two counts.
#pragma once

#include <string>

#include "agents/react.hpp"

namespace qv::agents {

class SubagentTool final : public core::Tool {
 public:
  SubagentTool(std::string name, std::string description, ReactAgentPtr agent)
      : name_(std::move(name)), description_(std::move(description)), agent_(std::move(agent)) {}

  core::ToolSchema schema() const override;
  // {"answer", "iterations", "message_count"}; bad tasks and failed child
  // runs are InvalidInput errors.
  asio::awaitable<Json> call(Json arguments) const override;

 private:
  std::string name_;
  std::string description_;
  ReactAgentPtr agent_;
};

}  // namespace qv::agents
