// A delimited text file: one document per data row, one column as the
// content (or the whole row as "header=value" lines), the rest as metadata.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/loader.hpp"

namespace qv::loaders {

// The documents of a file before any is built: the data rows' texts back to
// back in one buffer, and the metadata layout every row shares.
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

  std::string_view content(std::size_t row) const { return span(row, 0); }
  std::string_view field(std::size_t row, std::size_t k) const { return span(row, k + 1); }
  // "{source}#{row}".
  std::string id(std::size_t row) const;

  // Filled by CsvLoader::load_rows.
  std::string text;
  std::vector<std::size_t> ends;  // per row: content, then each field

 private:
  std::string_view span(std::size_t row, std::size_t i) const {
    const std::size_t at = row * (fields + 1) + i;
    const std::size_t begin = at ? ends[at - 1] : 0;
    return std::string_view(text).substr(begin, ends[at] - begin);
  }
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
