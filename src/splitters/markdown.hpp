// One chunk per ATX header section (levels 1..max_depth), with the header
// path as "h1".."h6" metadata on documents. No Markdown parser behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "splitters/frame.hpp"

namespace qv::splitters {

struct MarkdownHeaderSplitter {
  std::uint8_t max_depth = 3;
  bool strip_headers = false;
};

// (level, title) of an ATX header line (without its line end).
std::optional<std::pair<unsigned, std::string_view>> parse_atx_header(std::string_view line);

std::vector<std::string> markdown_header_split_text(const MarkdownHeaderSplitter& s, std::string_view text);
std::vector<core::Document> markdown_header_split_document(const MarkdownHeaderSplitter& s,
                                                           const core::Document& parent);
// The same with the parent's text given apart (its own `content` unread).
std::vector<core::Document> markdown_header_split_document(const MarkdownHeaderSplitter& s,
                                                           const core::Document& parent, std::string_view content);

ChildSplitterPtr markdown_child_splitter(MarkdownHeaderSplitter s);

}  // namespace qv::splitters
