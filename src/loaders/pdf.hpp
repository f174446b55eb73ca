// The text of a PDF file, one document per page or one for the whole file.
#pragma once

#include "loaders/loader.hpp"

namespace qv::loaders {

// A decoded content stream (a page's, a form's or a CMap) past this size
// fails its page.
inline constexpr std::size_t kPdfStreamLimit = 256u << 20;

class PdfLoader {
 public:
  PdfLoader(std::filesystem::path path, bool per_page) : path_(std::move(path)), per_page_(per_page) {}
  std::vector<Document> load() const;

 private:
  std::filesystem::path path_;
  bool per_page_;
};

}  // namespace qv::loaders
