// Forgiving readers for list and yes/no answers of a model. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// Trimmed; one pair of matching outer quotes (' or ") removed.
std::string clean_list_item(std::string_view item);

std::vector<std::string> parse_comma_list(std::string_view text);
std::vector<std::string> parse_markdown_list(std::string_view text);
std::vector<std::string> parse_numbered_list(std::string_view text);

// The first yes/no token decides. Throws Error::parse when there is none.
bool parse_boolean(std::string_view text);

// The text cut into lines at "\n" (a "\r" before it belongs to the break; a
// final break starts no empty line). Shared by the line-oriented parsers.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace qv::core
