// Turning a model's plan text into plan steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// Yields one step per line that still holds text once trimmed of Unicode
// white space and stripped of leading list markers (digits, '.', ')', '-',
// '*', ' ', U+2022), in line order. Lines end at '\n'; a '\r' right before
// it is dropped. The text must outlive the iterator.
class PlanSteps {
 public:
  explicit PlanSteps(std::string_view text) : rest_(text), done_(text.empty()) {}
  // The next step, or nullopt after the last one.
  std::optional<std::string> next();

 private:
  std::string_view rest_;
  bool done_;
};

inline PlanSteps plan_steps_from_text(std::string_view text) { return PlanSteps(text); }

// All steps at once.
std::vector<std::string> plan_steps(std::string_view text);

}  // namespace qv::core
