// HTML to Markdown by a fixed pipeline of pattern passes (no parse tree),
// and the document transformer built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.hpp"

namespace qv::loaders {

std::string html_to_markdown(std::string_view html, bool strip_boilerplate);

// Tags removed and white space collapsed to single blanks.
std::string clean_inline_text(std::string_view text);

// The first title element's text, blanks collapsed and references decoded;
// nullopt without one.
std::optional<std::string> extract_html_title(std::string_view html);

class HtmlToMarkdownTransformer {
 public:
  HtmlToMarkdownTransformer(bool strip_boilerplate, bool keep_metadata)
      : strip_boilerplate_(strip_boilerplate), keep_metadata_(keep_metadata) {}

  bool strip_boilerplate() const noexcept { return strip_boilerplate_; }
  bool keep_metadata() const noexcept { return keep_metadata_; }

  // Each document's content becomes Markdown; its page title goes under
  // "title"; ids stay, scores go.
  std::vector<core::Document> transform(std::vector<core::Document> docs) const;
  core::Document transform_document(core::Document doc) const;

 private:
  bool strip_boilerplate_;
  bool keep_metadata_;
};

}  // namespace qv::loaders
