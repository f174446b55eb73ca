// The "calculator" tool and its evaluator: a recursive-descent reader over
// integers (checked 64-bit arithmetic), floats, booleans, strings, tuples and
// the math:: functions. Every input ends in a value or an error message.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/tool.hpp"
#include "tools-utils/helpers.hpp"

namespace qv::tools {

namespace asio = boost::asio;

// Deeper nesting than this is refused, so no input can exhaust the stack.
inline constexpr int kCalcMaxDepth = 200;

// Evaluates `expression` in a fresh, empty context. Throws CalcError.
CalcValue evaluate_expression(std::string_view expression);

struct CalcError {
  std::string message;
};

class CalculatorTool final : public core::Tool {
 public:
  core::ToolSchema schema() const override;
  asio::awaitable<core::Json> call(core::Json arguments) const override;

  // The call itself: it never waits.
  core::Json apply(const core::Json& arguments) const;
};

}  // namespace qv::tools
