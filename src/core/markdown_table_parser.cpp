#include "core/markdown_table_parser.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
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

// Short rows are padded to the header's width, so a wide header over many
// bare "|" rows asks for rows x columns cells from a small text. What the
// tables may hold (one unit per cell plus its header name's bytes, which
// every row repeats) is bounded by the text's own length and a floor far
// above any real table.
constexpr std::size_t kCellBudgetPerInputByte = 16;
constexpr std::size_t kCellBudgetFloor = std::size_t{1} << 20;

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
  const std::size_t budget = std::max(kCellBudgetFloor, kCellBudgetPerInputByte * text.size());
  std::size_t spent = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = text::trim(lines[i]);
    if (!has_pipe_outside_code(line) || i + 1 >= lines.size() || !is_separator_line(lines[i + 1])) {
      ++i;
      continue;
    }
    MarkdownTable table;
    table.headers = split_table_row(line);
    std::size_t row_cost = table.headers.size();
    for (const std::string& h : table.headers) row_cost += h.size();
    i += 2;
    while (i < lines.size() && has_pipe_outside_code(text::trim(lines[i]))) {
      spent += row_cost;
      if (spent > budget)
        throw Error::parse(fmt::format(
            "parse_markdown_tables: the tables would hold more than {} cells and header bytes for a text of {} "
            "bytes",
            budget, text.size()));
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
