#include "loaders/json_lines.hpp"

#include <fmt/format.h>

#include "fs/read.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

std::vector<Document> JsonLinesLoader::load() const {
  const std::string text = read_text_file(path_);
  const std::string source = fs::path_text(path_);
  std::vector<Document> out;
  const std::string_view all = text;
  std::size_t start = 0;
  for (std::size_t n = 0; start < all.size(); ++n) {
    const std::size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? all.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    nlohmann::json value;
    try {
      value = json::parse(line);
    } catch (const json::JsonError& e) {
      // The reader saw one line alone: its position is within that line.
      throw LoaderError::json(e.has_position()
                                  ? fmt::format("{}: {} at line {} column {}", source, e.message(), n + 1, e.column())
                                  : fmt::format("{}: {} at line {}", source, e.message(), n + 1));
    }
    if (!value.is_object()) throw LoaderError::other(fmt::format("{}: line {} is not a JSON object", source, n));
    auto it = value.find(content_field_);
    if (it == value.end() || !it->is_string()) {
      throw LoaderError::other(fmt::format("{}: line {} missing string field `{}`", source, n, content_field_));
    }
    Document d;
    d.content = std::move(it->get_ref<std::string&>());
    for (auto f = value.begin(); f != value.end(); ++f) {
      if (f.key() == content_field_) continue;
      d.metadata[f.key()] = std::move(f.value());
    }
    d.metadata["source"] = source;
    d.id = fmt::format("{}#{}", source, n);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv::loaders
