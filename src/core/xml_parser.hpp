// Readers of XML-like tagged model answers: a flat first-occurrence
// extractor and a tolerant tree reader, without a real XML parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::core {

// Nesting the tree reader follows; an element deeper than this keeps its
// content as text, so hostile nesting cannot exhaust the stack.
inline constexpr unsigned kXmlDepthLimit = 128;

// Decodes the five named entities and numeric character references.
std::string xml_unescape(std::string_view text);

std::optional<std::size_t> find_ignore_ascii_case(std::string_view haystack, std::string_view needle);

// Tag name to its first element's trimmed, decoded text; missing tags absent.
std::unordered_map<std::string, std::string> parse_xml_tags(std::string_view text,
                                                            const std::vector<std::string>& tags);

// Top-level elements by name (repeated names become arrays), or null when the
// text holds no element. Throws Error::other for content that is not UTF-8.
nlohmann::json parse_nested_xml(std::string_view text);

using XmlChildren = std::vector<std::pair<std::string, nlohmann::json>>;
struct XmlChildrenResult {
  XmlChildren children;
  bool closed = false;  // the enclosing element's closing tag was found
};
XmlChildrenResult parse_xml_children(std::string_view text, std::size_t& position,
                                     std::optional<std::string_view> enclosing);

nlohmann::json xml_children_to_map(XmlChildren children);

std::string xml_format_instructions(const std::vector<std::string>& tags);

}  // namespace qv::core
