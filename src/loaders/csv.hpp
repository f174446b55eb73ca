// A delimited text file: one document per data row, one column as the
// content (or the whole row as "header=value" lines), the rest as metadata.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/csv_reader.hpp"
#include "loaders/loader.hpp"

namespace qv::loaders {

// The documents of a file before any is built: the data rows' fields as the
// reader left them in its buffer, and the metadata layout every row shares.
struct CsvRows {
  // Where a metadata value comes from: a field of the row, the path, or
  // the row's number (a JSON number in a Document).
  enum class From : unsigned char { Field, Source, Row };
  struct Entry {
    std::string key;
    From from;
    std::size_t field = 0;
  };
  std::string source;         // the path as text
  std::vector<Entry> entries; // in key order, each key once
  std::size_t fields = 0;     // per row
  std::size_t rows = 0;

  std::string_view content(std::size_t row) const {
    if (content_field) return field(row, *content_field);
    return std::string_view(joined).substr(joined_ends[row], joined_ends[row + 1] - joined_ends[row]);
  }
  std::string_view field(std::size_t row, std::size_t k) const {
    const std::size_t at = row * fields + k;
    return text.view().substr(ends[at], ends[at + 1] - ends[at]);
  }
  // "{source}#{row}".
  std::string id(std::size_t row) const;

  // Filled by CsvLoader::load_rows.
  CsvBytes text;                  // every row's fields back to back, unquoted
  std::vector<std::size_t> ends;  // where the first field starts, then where each ends
  std::vector<bool> ascii;        // per row: its fields hold only ASCII
  // The column that is the content, when exactly one is; otherwise the
  // contents are made from the fields: back to back in `joined`, row i
  // ending at joined_ends[i + 1].
  std::optional<std::size_t> content_field;
  std::string joined;
  std::vector<std::size_t> joined_ends;
};

class CsvLoader final : public Loader {
 public:
  CsvLoader(std::filesystem::path path, std::optional<std::string> content_column, char delimiter,
            std::optional<std::uint64_t> max_rows)
      : path_(std::move(path)), content_column_(std::move(content_column)), delimiter_(delimiter),
        max_rows_(max_rows) {}
  std::vector<Document> load() const override;
  // The same documents as load() gives, not yet built. Throws what it throws.
  CsvRows load_rows() const;

 private:
  std::filesystem::path path_;
  std::optional<std::string> content_column_;
  char delimiter_;
  std::optional<std::uint64_t> max_rows_;
};

}  // namespace qv::loaders
