#include "loaders/csv.hpp"

#include <map>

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

std::string CsvRows::id(std::size_t row) const { return fmt::format("{}#{}", source, row); }

CsvRows CsvLoader::load_rows() const {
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
    CsvRows out;
    out.source = fs::path_text(path_);
    out.fields = headers.size();
    // Metadata keys as assigned in a document: the other columns in order
    // (a later column of the same name wins), then the path and the number.
    std::vector<bool> is_content(headers.size());
    std::vector<std::size_t> others;  // columns not the content
    {
      std::map<std::string, CsvRows::Entry> layout;
      for (std::size_t k = 0; k < headers.size(); ++k) {
        is_content[k] = content_column_ && headers[k] == *content_column_;
        if (is_content[k]) continue;
        others.push_back(k);
        layout.insert_or_assign(headers[k], CsvRows::Entry{headers[k], CsvRows::From::Field, k});
      }
      layout.insert_or_assign("source", CsvRows::Entry{"source", CsvRows::From::Source});
      layout.insert_or_assign("row", CsvRows::Entry{"row", CsvRows::From::Row});
      for (auto& [key, entry] : layout) out.entries.push_back(std::move(entry));
    }
    std::vector<std::string> row;
    for (std::uint64_t i = 0;; ++i) {
      bool more;
      try {
        more = reader.read(row);
      } catch (const CsvError&) {
        if (max_rows_ && i >= *max_rows_) break;
        throw;
      }
      if (!more || (max_rows_ && i >= *max_rows_)) break;
      // The content: the content columns joined, or without one every
      // column as a "header=value" line.
      if (content_column_) {
        for (std::size_t k = 0; k < headers.size(); ++k)
          if (is_content[k]) out.text += row[k];
      } else {
        for (std::size_t p = 0; p < others.size(); ++p) {
          if (p) out.text.push_back('\n');
          out.text += headers[others[p]];
          out.text.push_back('=');
          out.text += row[others[p]];
        }
      }
      out.ends.push_back(out.text.size());
      for (std::size_t k = 0; k < headers.size(); ++k) {
        if (!is_content[k]) out.text += row[k];
        out.ends.push_back(out.text.size());
      }
      ++out.rows;
    }
    return out;
  } catch (const CsvError& e) {
    throw LoaderError::csv(e.what());
  } catch (const fs::IoError& e) {
    throw LoaderError::csv(e.what());
  }
}

std::vector<Document> CsvLoader::load() const {
  const CsvRows rows = load_rows();
  std::vector<Document> out;
  out.reserve(rows.rows);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    Document d;
    d.content = rows.content(i);
    for (const CsvRows::Entry& e : rows.entries) {
      switch (e.from) {
        case CsvRows::From::Field: d.metadata.emplace(e.key, rows.field(i, e.field)); break;
        case CsvRows::From::Source: d.metadata.emplace(e.key, rows.source); break;
        case CsvRows::From::Row: d.metadata.emplace(e.key, static_cast<std::uint64_t>(i)); break;
      }
    }
    d.id = rows.id(i);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv::loaders
