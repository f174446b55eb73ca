// One plain-text chunk per <h1>..<h6> section (levels 1..max_depth), found
// on the raw markup by patterns; the header texts go into "h1".."h6".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "splitters/frame.hpp"

namespace qv::splitters {

struct HtmlHeaderSplitter {
  std::uint8_t max_depth = 3;
  bool strip_headers = false;
};

struct HeaderMatch {
  std::string text;
  std::size_t start = 0;  // the '<' opening the element
  std::size_t end = 0;    // just past the closing '>'
  unsigned level = 1;
};

std::vector<HeaderMatch> find_html_headers(std::string_view html);
std::vector<std::string> html_header_split_text(const HtmlHeaderSplitter& s, std::string_view html);
std::vector<core::Document> html_header_split_document(const HtmlHeaderSplitter& s, const core::Document& parent);
// The same with the parent's text given apart (its own `content` unread).
std::vector<core::Document> html_header_split_document(const HtmlHeaderSplitter& s, const core::Document& parent,
                                                       std::string_view content);

ChildSplitterPtr html_child_splitter(HtmlHeaderSplitter s);

}  // namespace qv::splitters
