// Small routines the built-in tools share: output caps with a note for the
// model, multipart text fields, the child environment, JSON conversions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "json/error.hpp"
#include "proc/child.hpp"

namespace qv::tools {

using Json = nlohmann::json;

Json json_string_value(std::string_view text);

// The member `key` of `object` when it is a string; null otherwise.
const std::string* string_member(const Json& object, const char* key);

// Runs the argument decoder `read`; its failure becomes
// Error::invalid_input("{tool} args: {decoder text}").
template <class F>
auto decode_args(std::string_view tool, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const json::JsonError& e) {
    throw qv::Error::invalid_input(fmt::format("{} args: {}", tool, e.what()));
  }
}
Json json_string_array(const std::vector<std::string>& texts);

// The bytes as UTF-8 text (invalid sequences as U+FFFD), cut to `cap` bytes
// with "\n... [truncated {} bytes; cap = {}]" appended when longer.
std::string truncate_output(std::string_view bytes, std::size_t cap);
// The same with the shell tool's note, "\n... [truncated {} bytes; raised
// cap = {} → use a more targeted command]".
std::string truncate_shell_output(std::string_view bytes, std::size_t cap);
// For output capped while reading: `captured` holds the first bytes of
// `total` (at least min(cap, total) of them).
std::string truncate_output(const proc::Captured& captured, std::size_t cap);
std::string truncate_shell_output(const proc::Captured& captured, std::size_t cap);

// Appends one text field of a multipart/form-data body.
void multipart_part_header(std::string_view boundary, std::string& body, std::string_view name,
                           std::string_view value);

// The pairs of `parent` whose names are in `names`, in `parent`'s order.
inline proc::EnvVars filter_child_env(const std::vector<std::string>& names, const proc::EnvVars& parent) {
  return proc::filter_env(names, parent);
}

// A calculator result.
struct CalcValue {
  std::variant<std::monostate, std::string, double, std::int64_t, bool, std::vector<CalcValue>> value;
};
Json calc_value_to_json(const CalcValue& v);

// A duration in its largest fitting unit: "30s", "1.5s", "250ms", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// A plain-text cut at most `limit` bytes long that never splits a character.
std::string_view cut_at_char(std::string_view text, std::size_t limit);

}  // namespace qv::tools
