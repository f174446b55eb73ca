// The published encoding files, embedded in the binary at build time.
#pragma once

#include <string_view>

namespace qv::tokenizers {

// The contents of data/bpe/<name> for "encodings.json" and the four
// "*.tiktoken" rank files; empty for any other name.
std::string_view embedded_bpe_file(std::string_view name) noexcept;

}  // namespace qv::tokenizers
