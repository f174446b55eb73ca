// The loader interface and the helpers every file loader shares.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.hpp"
#include "loaders/error.hpp"

namespace qv::loaders {

using core::Document;

// Loads one source into documents, or throws exactly one LoaderError (never
// a partial list). Implementations hold no mutable state: load may run on
// any thread, several calls at once.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual std::vector<Document> load() const = 0;
};

using LoaderHandle = std::shared_ptr<const Loader>;

// An optional "+" and decimal digits fitting 64 bits; none otherwise.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

// The whole file as UTF-8 text; failures are LoaderError::io.
std::string read_text_file(const std::filesystem::path& path);

// One document of the whole file; id and "source" are the path as text.
class TextLoader final : public Loader {
 public:
  explicit TextLoader(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<Document> load() const override;

 private:
  std::filesystem::path path_;
};

// As TextLoader, with "format": "markdown"; the text is not parsed.
class MarkdownLoader final : public Loader {
 public:
  explicit MarkdownLoader(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<Document> load() const override;

 private:
  std::filesystem::path path_;
};

}  // namespace qv::loaders
