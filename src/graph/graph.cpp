#include "graph/graph.hpp"

#include <fmt/format.h>

namespace qv::graph {

NodeOutput node_output_set_update(Json update) {
  NodeOutput out;
  out.update = std::move(update);
  return out;
}

NodeOutput node_output_push_goto(NodeOutput output, std::string name) {
  if (!output.goto_) output.goto_.emplace();
  output.goto_->push_back(std::move(name));
  return output;
}

NodeOutput node_output_push_send(NodeOutput output, Send send) {
  output.sends.push_back(std::move(send));
  return output;
}

std::string task_text(const TaskDispatch& task) {
  if (task.is_forked()) return fmt::format("Forked({}, {})", task.node, task.override_update.dump(-1, ' ', false, Json::error_handler_t::replace));
  return fmt::format("Normal({})", task.node);
}

std::string tasks_text(const std::vector<TaskDispatch>& tasks) {
  std::string out = "[";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ", ";
    out += task_text(tasks[i]);
  }
  out += "]";
  return out;
}

}  // namespace qv::graph
