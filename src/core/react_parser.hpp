// Text-mode ReAct: the instruction block that teaches a model the
// Thought / Action / Action Input / Observation / Final Answer grammar, and
// the reader of one reply written in it. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core {

struct ReActAction {
  std::optional<std::string> thought;
  std::string tool;        // never empty, as written
  nlohmann::json input;    // the decoded Action Input
  bool operator==(const ReActAction&) const = default;
};

struct ReActFinal {
  std::optional<std::string> thought;
  std::string answer;      // never empty
  bool operator==(const ReActFinal&) const = default;
};

using ReActStep = std::variant<ReActAction, ReActFinal>;

// "action" or "final".
std::string_view react_step_kind(const ReActStep& step) noexcept;

// Throws Error::parse with a text beginning "ReAct parse: ".
ReActStep parse_react_step(std::string_view text);

// `tools`: one "name: description" line per tool.
std::string react_format_instructions(const std::vector<std::string>& tools);

// The value of a section label (given without its colon), trimmed; nullopt
// when absent or empty.
std::optional<std::string> find_react_label(std::string_view text, std::string_view label);

}  // namespace qv::core
