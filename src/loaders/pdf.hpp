// The text of a PDF file, one document per page or one for the whole file.
#pragma once

#include "loaders/loader.hpp"
#include "loaders/pdf_reader.hpp"

namespace qv::loaders {

class PdfLoader {
 public:
  PdfLoader(std::filesystem::path path, bool per_page) : path_(std::move(path)), per_page_(per_page) {}
  std::vector<Document> load() const;

 private:
  std::filesystem::path path_;
  bool per_page_;
};

}  // namespace qv::loaders
