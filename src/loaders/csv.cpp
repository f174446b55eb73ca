#include "loaders/csv.hpp"

#include <fmt/format.h>

#include "fs/read.hpp"
#include "loaders/csv_reader.hpp"

namespace qv::loaders {

namespace {

// ["name", "age"]: each header quoted, backslash, quote and controls escaped.
std::string header_list(const std::vector<std::string>& headers) {
  std::string out = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ", ";
    out.push_back('"');
    for (unsigned char c : headers[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    out.push_back('"');
  }
  out += "]";
  return out;
}

}  // namespace

std::vector<Document> CsvLoader::load() const {
  try {
    CsvReader reader(path_, delimiter_);
    std::vector<std::string> headers;
    if (!reader.read(headers)) headers.clear();
    if (content_column_) {
      bool found = false;
      for (const std::string& h : headers) found = found || h == *content_column_;
      if (!found) {
        throw LoaderError::other(fmt::format("{}: content_column '{}' not found in headers {}", fs::path_text(path_),
                                             *content_column_, header_list(headers)));
      }
    }
    const std::string source = fs::path_text(path_);
    std::vector<Document> out;
    std::vector<std::string> row;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (header, field) indices
    pairs.reserve(headers.size());
    for (std::uint64_t i = 0;; ++i) {
      bool more;
      try {
        more = reader.read(row);
      } catch (const CsvError&) {
        if (max_rows_ && i >= *max_rows_) break;
        throw;
      }
      if (!more || (max_rows_ && i >= *max_rows_)) break;
      Document d;
      pairs.clear();
      bool has_content = false;
      for (std::size_t k = 0; k < headers.size(); ++k) {
        if (content_column_ && headers[k] == *content_column_) {
          if (d.content.empty()) {
            d.content.swap(row[k]);
          } else {
            d.content += row[k];
          }
          has_content = true;
        } else {
          pairs.emplace_back(k, k);
        }
      }
      if (!has_content) {
        for (std::size_t p = 0; p < pairs.size(); ++p) {
          if (p) d.content.push_back('\n');
          d.content += headers[pairs[p].first];
          d.content.push_back('=');
          d.content += row[pairs[p].second];
        }
      }
      for (auto [h, f] : pairs) d.metadata[headers[h]] = std::move(row[f]);
      d.metadata["source"] = source;
      d.metadata["row"] = i;
      d.id = fmt::format("{}#{}", source, i);
      out.push_back(std::move(d));
    }
    return out;
  } catch (const CsvError& e) {
    throw LoaderError::csv(e.what());
  } catch (const fs::IoError& e) {
    throw LoaderError::csv(e.what());
  }
}

}  // namespace qv::loaders
