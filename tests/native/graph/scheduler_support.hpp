// Test nodes for the scheduler: scripted bodies, latches the test opens to fix
// the order in which nodes complete, and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "graph/json_state.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"

namespace qv::graph::testing {

// Closed until the test opens it; then every wait passes.
class Gate {
 public:
  void open() { sem_.add_permits(1); }
  asio::awaitable<void> wait() const { auto permit = co_await sem_.acquire(); }

 private:
  rt::Semaphore sem_{0};
};

// What the nodes of a run saw.
class Calls {
 public:
  void add(const std::string& node, const Json& input) {
    std::lock_guard lock(mu_);
    names_.push_back(node);
    inputs_.push_back(input);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<std::string> sorted_names() const {
    auto n = names();
    std::sort(n.begin(), n.end());
    return n;
  }
  std::vector<Json> inputs_of(const std::string& node) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == node) out.push_back(inputs_[i]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<Json> inputs_;
};

using Body = std::function<NodeOutput(const Json& state)>;

inline Body update(Json u) {
  return [u](const Json&) { return node_output_set_update(u); };
}
inline Body go(std::vector<std::string> names, Json u = Json::object()) {
  return [names, u](const Json&) {
    NodeOutput out = node_output_set_update(u);
    out.goto_ = names;
    return out;
  };
}
inline Body fail(std::string text) {
  return [text](const Json&) -> NodeOutput { throw GraphError::other(text); };
}

// A node that records its input, waits for `gate` when given, then runs `body`.
// `finished` counts bodies that ran to the end.
inline NodeFn<JsonState> node(std::shared_ptr<Calls> calls, std::string name, Body body,
                              std::shared_ptr<Gate> gate = nullptr,
                              std::shared_ptr<std::atomic<int>> finished = nullptr) {
  return [=](JsonState shared) -> asio::awaitable<NodeOutput> {
    const Json state = shared.to_json();
    calls->add(name, state);
    if (gate) co_await gate->wait();
    NodeOutput out = body(state);
    if (finished) ++*finished;
    co_return out;
  };
}

inline RouterFn<JsonState> route(std::function<std::vector<std::string>(const Json&)> fn) {
  return [fn](const JsonState& state) { return fn(state.to_json()); };
}

inline std::string describe(const GraphEvent& event) {
  struct Visitor {
    std::string operator()(const GraphStart& e) const { return "graph_start " + e.thread_id; }
    std::string operator()(const NodeStart& e) const { return fmt::format("node_start {} {}", e.node, e.step); }
    std::string operator()(const NodeEnd& e) const {
      return fmt::format("node_end {} {} {}", e.node, e.step, e.update.dump());
    }
    std::string operator()(const NodeError& e) const {
      return fmt::format("node_error {} {} {}", e.node, e.step, e.error);
    }
    std::string operator()(const Interrupt& e) const {
      return fmt::format("interrupt {} {} {}", e.node, e.step, e.payload.dump());
    }
    std::string operator()(const GraphEnd& e) const { return fmt::format("graph_end {} {}", e.thread_id, e.steps); }
  };
  return std::visit(Visitor{}, event);
}

// Reads a stream event by event on the test thread.
class Reader {
 public:
  explicit Reader(GraphEventStream stream) : stream_(std::move(stream)) {}

  // The next event's text; "<end>" at the end; "<error> text" when the stream
  // ends with the run's error.
  std::string next() {
    try {
      auto event = rt::block_on(stream_.next());
      if (!event) return "<end>";
      return describe(*event);
    } catch (const GraphError& e) {
      return std::string("<error> ") + e.what();
    }
  }
  // Reads until the event that starts with `prefix`; returns what came before.
  std::vector<std::string> until(const std::string& prefix) {
    std::vector<std::string> seen;
    for (;;) {
      std::string e = next();
      if (e.rfind(prefix, 0) == 0) return seen;
      if (e == "<end>" || e.rfind("<error>", 0) == 0) {
        ADD_FAILURE() << "stream ended before " << prefix << " with " << e;
        return seen;
      }
      seen.push_back(e);
    }
  }
  // Cancels the run behind the stream.
  void stop() { stream_.stop(); }
  // Everything up to and including the end marker.
  std::vector<std::string> rest() {
    std::vector<std::string> all;
    for (;;) {
      all.push_back(next());
      if (all.back() == "<end>" || all.back().rfind("<error>", 0) == 0) return all;
    }
  }

 private:
  GraphEventStream stream_;
};

// Events without the node_start lines, whose order among the tasks of one
// superstep depends on which worker gets there first.
inline std::vector<std::string> without_starts(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.rfind("node_start ", 0) != 0) out.push_back(e);
  }
  return out;
}

inline std::string run_error(std::function<asio::awaitable<JsonState>()> run) {
  try {
    rt::block_on(run());
  } catch (const GraphError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace qv::graph::testing
