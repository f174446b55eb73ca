// Closing a streamed JSON prefix so the value received so far can be shown.
// Single pass over the bytes; never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::core {

// Closes the open string and containers and drops a trailing fragment that
// cannot be completed (a separator, a dangling member name). Leading prose is
// kept.
std::string repair_partial_json(std::string_view text);
// The same into `out` (replacing its contents), so a caller repairing every
// chunk of a stream can keep one buffer.
void repair_partial_json_into(std::string_view text, std::string& out);

// The text from its first "{" or "[", repaired; nullopt without a root.
std::optional<std::string> repair_from_root(std::string_view text);
bool repair_from_root_into(std::string_view text, std::string& out);  // false: no root

// From the first "{" or "[": repaired and parsed, or nullopt when that still
// fails (or there is no root).
std::optional<nlohmann::json> parse_partial_json(std::string_view text);

}  // namespace qv::core
