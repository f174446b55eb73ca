// One JSON text cut into smaller JSON objects along its structure; each chunk
// names its subtree in "_path". Sizes are compact-serialisation bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::splitters {

struct JsonSplitter {
  std::uint64_t max_chunk_size = 2000;  // at least 64

  static JsonSplitter make(std::uint64_t max_chunk_size);
};

// Text that is not one JSON value comes back as the only chunk, unchanged.
std::vector<std::string> json_split(const JsonSplitter& s, std::string_view text);
std::uint64_t json_size(const nlohmann::json& value);

}  // namespace qv::splitters
