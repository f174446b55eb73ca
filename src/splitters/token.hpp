// Chunks held under a token budget of a model's tokenizer; every chunk is a
// substring of the input cut at a character boundary, preferably after a
// word. The overlap is in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::splitters {

struct TokenTextSplitter {
  std::string model = "gpt-4o";
  std::uint64_t chunk_size = 512;
  std::uint64_t chunk_overlap = 50;

  static TokenTextSplitter make(std::uint64_t chunk_size, std::uint64_t chunk_overlap, std::string model);
};

std::vector<std::string> token_split(const TokenTextSplitter& s, std::string_view text);

}  // namespace qv::splitters
