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

// The text from its first "{" or "[", repaired; nullopt without a root.
std::optional<std::string> repair_from_root(std::string_view text);

// From the first "{" or "[": repaired and parsed, or nullopt when that still
// fails (or there is no root).
std::optional<nlohmann::json> parse_partial_json(std::string_view text);

}  // namespace qv::core
