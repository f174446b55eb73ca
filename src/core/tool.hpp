// The tool interface: everything a model can call.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/model.hpp"  // ToolSchema

namespace qv::core {

// Used through std::shared_ptr<Tool>; implementations are thread-safe (calls
// on one tool may run at once on any threads).
class Tool {
 public:
  virtual ~Tool() = default;

  // A fresh copy of the tool's schema on every call. Never fails. A wrapping
  // tool gives its inner tool's schema unchanged.
  virtual ToolSchema schema() const = 0;

  // The schema's name. Not virtual: every tool keeps this body, so a
  // wrapper's name is always its inner tool's name. Builds the whole schema
  // each time (nothing is cached).
  std::string name() const;

  // Runs the tool. `arguments` (normally the object the model produced) is
  // owned by the operation. Lazy: nothing runs until awaited; abandoning the
  // awaitable abandons the work. Failures are thrown as qv::Error (bad
  // arguments as InvalidInput).
  virtual asio::awaitable<Json> call(Json arguments) const = 0;
};
using ToolPtr = std::shared_ptr<Tool>;

}  // namespace qv::core
