// The flowing text of a DOCX package's main part as one document.
#pragma once

#include "loaders/loader.hpp"

namespace qv::loaders {

// Inflating word/document.xml stops past this many bytes.
inline constexpr std::uint64_t kDocxPartLimit = 256ull << 20;

class DocxLoader {
 public:
  explicit DocxLoader(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<Document> load() const;

 private:
  std::filesystem::path path_;
};

}  // namespace qv::loaders
