// A delimited text file: one document per data row, one column as the
// content (or the whole row as "header=value" lines), the rest as metadata.
#pragma once

#include <optional>

#include "loaders/loader.hpp"

namespace qv::loaders {

class CsvLoader final : public Loader {
 public:
  CsvLoader(std::filesystem::path path, std::optional<std::string> content_column, char delimiter,
            std::optional<std::uint64_t> max_rows)
      : path_(std::move(path)), content_column_(std::move(content_column)), delimiter_(delimiter),
        max_rows_(max_rows) {}
  std::vector<Document> load() const override;

 private:
  std::filesystem::path path_;
  std::optional<std::string> content_column_;
  char delimiter_;
  std::optional<std::uint64_t> max_rows_;
};

}  // namespace qv::loaders
