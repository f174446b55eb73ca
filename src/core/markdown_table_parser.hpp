// Pipe tables in a model's Markdown answer, every cell kept as text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

struct MarkdownTable {
  std::vector<std::string> headers;  // in order; duplicates and empty names kept
  // One entry per distinct header; a repeated name holds its last column.
  std::vector<std::map<std::string, std::string>> rows;
};

// The trimmed cells of one row; pipes inside code spans do not split.
std::vector<std::string> split_table_row(std::string_view line);

std::vector<MarkdownTable> parse_markdown_tables(std::string_view text);

}  // namespace qv::core
