#include "core/markdown_table_parser.hpp"

#include "core/list_parser.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

bool has_pipe_outside_code(std::string_view line) noexcept {
  bool code = false;
  for (char c : line) {
    if (c == '`') code = !code;
    else if (c == '|' && !code) return true;
  }
  return false;
}

bool is_separator_cell(std::string_view cell) noexcept {
  std::size_t i = 0;
  while (i < cell.size() && cell[i] == ':') ++i;
  std::size_t dashes = i;
  while (i < cell.size() && cell[i] == '-') ++i;
  if (i == dashes) return false;
  while (i < cell.size() && cell[i] == ':') ++i;
  return i == cell.size();
}

bool is_separator_line(std::string_view line) {
  for (const std::string& cell : split_table_row(line))
    if (!is_separator_cell(cell)) return false;
  return true;
}

}  // namespace

std::vector<std::string> split_table_row(std::string_view line) {
  line = text::trim(line);
  if (!line.empty() && line.front() == '|') {
    line.remove_prefix(1);
    if (!line.empty() && line.back() == '|') line.remove_suffix(1);
  } else if (!line.empty() && line.back() == '|') {
    line.remove_suffix(1);
  }
  std::vector<std::string> cells;
  std::size_t start = 0;
  bool code = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '`') {
      code = !code;
    } else if (line[i] == '|' && !code) {
      cells.emplace_back(text::trim(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  cells.emplace_back(text::trim(line.substr(start)));
  return cells;
}

std::vector<MarkdownTable> parse_markdown_tables(std::string_view text) {
  const auto lines = split_text_lines(text);
  std::vector<MarkdownTable> tables;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = text::trim(lines[i]);
    if (!has_pipe_outside_code(line) || i + 1 >= lines.size() || !is_separator_line(lines[i + 1])) {
      ++i;
      continue;
    }
    MarkdownTable table;
    table.headers = split_table_row(line);
    i += 2;
    while (i < lines.size() && has_pipe_outside_code(text::trim(lines[i]))) {
      std::vector<std::string> cells = split_table_row(lines[i]);
      std::map<std::string, std::string> row;
      for (std::size_t c = 0; c < table.headers.size(); ++c)
        row[table.headers[c]] = c < cells.size() ? std::move(cells[c]) : std::string();
      table.rows.push_back(std::move(row));
      ++i;
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

}  // namespace qv::core
