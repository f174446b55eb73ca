// The loader for a file, chosen by its extension alone.
#pragma once

#include <memory>

#include "loaders/loader.hpp"

namespace qv::loaders {

// md/markdown, txt/text, csv, tsv, htm/html, json, jsonl/ndjson (ASCII case
// ignored) with default settings; null for anything else. Touches no file.
std::unique_ptr<Loader> default_dispatcher(const std::filesystem::path& path);

}  // namespace qv::loaders
