// quorvane.agents and quorvane.deep_agent: the tool-calling agent, the prose
// ReAct agent, the supervisor, plan-and-execute, their event streams, and the
// deep-agent factory. Each Python object holds one shared, immutable native
// agent; runs and streams take new references to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/react.hpp"
#include "agents/react_stream.hpp"
#include "agents/supervisor.hpp"
#include "agents/text_react.hpp"
#include "core/model.hpp"
#include "core/stream_broadcast.hpp"
#include "core/tool.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/wait.hpp"

namespace qv::py {

struct ReactAgentObject {
  agents::ReactAgentPtr core;
};

struct TextReActAgentObject {
  agents::TextReActAgentPtr core;
};

struct SupervisorAgentObject {
  std::shared_ptr<const agents::SupervisorAgent> core;
};

struct PlanExecuteCore {
  core::ChatModelPtr planner;
  core::ChatModelPtr executor;  // the planner's handle when none was given
  std::vector<core::ToolPtr> tools;
  std::string planner_system;
  std::optional<std::string> executor_system;
  std::uint64_t max_steps = 7;
  std::uint32_t max_iterations_per_step = 5;
  // Where runs given a thread id keep their progress; null for none.
  std::shared_ptr<graph::Checkpointer> threads;
};

struct PlanAndExecuteAgentObject {
  std::shared_ptr<const PlanExecuteCore> core;
};

// The receiving end of one streamed run, behind a lock (agents.cpp).
template <class Event>
struct EventSlot;

struct AgentEventStreamObject {
  std::shared_ptr<EventSlot<agents::AgentEvent>> rx;
};

struct TextReactEventStreamObject {
  std::shared_ptr<EventSlot<agents::TextReactEvent>> rx;
};

template <>
ClassDef& class_def<ReactAgentObject>();
template <>
ClassDef& class_def<AgentEventStreamObject>();
template <>
ClassDef& class_def<TextReActAgentObject>();
template <>
ClassDef& class_def<TextReactEventStreamObject>();
template <>
ClassDef& class_def<SupervisorAgentObject>();
template <>
ClassDef& class_def<PlanAndExecuteAgentObject>();

// The stream fan-out and fan-in objects; only the module makes them.
struct BroadcastEventDicts;
struct BroadcastHandleObject {
  std::shared_ptr<core::StreamBroadcast> broadcast;
  std::shared_ptr<BroadcastEventDicts> dicts;  // shared by its subscribers
};
struct BroadcastSubscriberSlot;
struct BroadcastSubscriberObject {
  ProcessBound<BroadcastSubscriberSlot> receiver;
  std::shared_ptr<BroadcastEventDicts> dicts;
};
struct MultiplexSlot;
struct MultiplexStreamObject {
  ProcessBound<MultiplexSlot> receiver;
};
template <>
ClassDef& class_def<BroadcastHandleObject>();
template <>
ClassDef& class_def<BroadcastSubscriberObject>();
template <>
ClassDef& class_def<MultiplexStreamObject>();

PyMethodDef* create_deep_agent_def();
PyMethodDef* batch_chat_def();
PyMethodDef* broadcast_chat_stream_def();
PyMethodDef* multiplex_chat_streams_def();
PyMethodDef* tool_dispatch_concurrent_def();

// One message as the plain dict agent results and events show:
// "role", "content", then "tool_calls" and "tool_call_id" when set.
Ref message_to_agent_dict(const core::Message& message);
// {"iterations", "messages"} of a finished run.
Ref agent_state_to_py(const std::vector<core::Message>& messages, std::uint32_t iterations);

}  // namespace qv::py
