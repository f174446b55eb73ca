// Conversations kept in a checkpointer under a thread id, so that a run of
// an agent continues where the thread's last run ended, in this process or
// another. A thread's latest checkpoint is the agent state of its last run;
// one that still names nodes to run belongs to a run that never ended (its
// process died) and must be finished by resume before the thread goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.hpp"
#include "graph/checkpoint.hpp"

namespace qv::agents {

namespace asio = boost::asio;

// The thread holds a run that has not ended; what() names resume.
class UnfinishedThread : public std::exception {
 public:
  explicit UnfinishedThread(const std::string& thread_id);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The thread's latest checkpoint as an agent state, with whether it still
// has nodes to run; nullopt for a thread without checkpoints. Throws
// GraphError (a store failure, a state that does not decode).
struct ThreadState {
  core::AgentState state;
  bool unfinished = false;
  std::uint64_t step = 0;
};
asio::awaitable<std::optional<ThreadState>> load_thread(std::shared_ptr<graph::Checkpointer> store,
                                                        std::string thread_id);

// The messages a new run of the thread starts from: those of its latest
// state (none for a new thread). Throws UnfinishedThread, GraphError.
asio::awaitable<std::vector<core::Message>> thread_messages(std::shared_ptr<graph::Checkpointer> store,
                                                            std::string thread_id);

// Stores `state` as the thread's latest, with `next` the nodes still to run
// (none once the run has ended). Throws GraphError.
asio::awaitable<void> save_thread(std::shared_ptr<graph::Checkpointer> store, std::string thread_id,
                                  core::AgentState state, std::uint64_t step, std::vector<std::string> next);

}  // namespace qv::agents
