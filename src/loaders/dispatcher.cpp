#include "loaders/dispatcher.hpp"

#include "loaders/csv.hpp"
#include "loaders/html_loader.hpp"
#include "loaders/json.hpp"
#include "loaders/json_lines.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

namespace {

std::optional<std::string> extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == ".." || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

std::unique_ptr<Loader> default_dispatcher(const std::filesystem::path& path) {
  const auto ext = extension(path);
  if (!ext) return nullptr;
  if (*ext == "md" || *ext == "markdown") return std::make_unique<MarkdownLoader>(path);
  if (*ext == "txt" || *ext == "text") return std::make_unique<TextLoader>(path);
  if (*ext == "csv") return std::make_unique<CsvLoader>(path, std::nullopt, ',', std::nullopt);
  if (*ext == "tsv") return std::make_unique<CsvLoader>(path, std::nullopt, '\t', std::nullopt);
  if (*ext == "htm" || *ext == "html") return std::make_unique<HtmlLoader>(path, std::nullopt, true);
  if (*ext == "json") return std::make_unique<JsonLoader>(path, std::nullopt, std::nullopt);
  if (*ext == "jsonl" || *ext == "ndjson") return std::make_unique<JsonLinesLoader>(path, "content");
  return nullptr;
}

}  // namespace qv::loaders
