// Source code cut at definition boundaries: sections between the lines where
// a definition starts are packed up to chunk_size bytes; a section too long
// on its own goes through recursive splitting with the language's separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "splitters/recursive.hpp"

namespace qv::splitters {

struct CodeSplitter {
  Language language = Language::Python;
  std::uint64_t chunk_size = 1500;
  std::uint64_t chunk_overlap = 0;

  static CodeSplitter make(Language language, std::uint64_t chunk_size, std::uint64_t chunk_overlap);
};

// The chunks, none blank.
std::vector<std::string> code_split(const CodeSplitter& s, std::string_view text);

}  // namespace qv::splitters
