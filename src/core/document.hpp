// A piece of text with its metadata: what loaders produce, splitters cut,
// stores keep and retrievers return.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::core {

// Metadata keys map to JSON values. Callers must not rely on the iteration
// order (it happens to be sorted by key); convert with `nlohmann::json(m)`.
using Metadata = std::map<std::string, nlohmann::json>;

struct Document {
  std::string content;
  std::optional<std::string> id;
  Metadata metadata;
  std::optional<float> score;  // lists of results are sorted by score, highest first

  bool operator==(const Document&) const = default;
};

}  // namespace qv::core
