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

// Room for the rows the file likely holds, judged from the first one.
void reserve_rows(CsvRows& out, const CsvReader& reader, std::optional<std::uint64_t> max_rows) {
  const std::uint64_t size = reader.size_hint();
  if (size == 0 || out.fields == 0) return;
  // Its fields, a delimiter after each and a line end.
  const std::uint64_t first = out.ends[out.fields] - out.ends[0] + out.fields;
  std::uint64_t rows = size / first + size / first / 8 + 16;
  if (max_rows && *max_rows < rows) rows = *max_rows + 1;
  rows = std::min<std::uint64_t>(rows, size / out.fields + 1);
  out.ends.reserve(static_cast<std::size_t>(rows * out.fields + 1));
  out.ascii.reserve(static_cast<std::size_t>(rows));
  if (!out.content_field) {
    out.joined_ends.reserve(static_cast<std::size_t>(rows + 1));
    out.joined.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size + size / 4, std::uint64_t{1} << 30)));
  }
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
    std::vector<std::size_t> contents;  // the content columns
    for (std::size_t k = 0; k < headers.size(); ++k)
      if (is_content[k]) contents.push_back(k);
    if (contents.size() == 1) {
      out.content_field = contents[0];
    } else {
      out.joined_ends.push_back(0);
    }
    out.ends.push_back(reader.kept().size());
    for (std::uint64_t i = 0;; ++i) {
      bool more;
      try {
        more = reader.next(out.ends);
      } catch (const CsvError&) {
        if (max_rows_ && i >= *max_rows_) break;
        throw;
      }
      if (!more || (max_rows_ && i >= *max_rows_)) break;
      if (i == 0) reserve_rows(out, reader, max_rows_);
      out.ascii.push_back(reader.last_ascii());
      if (!out.content_field) {
        // The content: the content columns joined, or without one every
        // column as a "header=value" line. The fields are read where the
        // reader holds them, before it reads on.
        const std::string_view kept = reader.kept();
        const std::size_t* row = out.ends.data() + i * out.fields;
        auto field = [&](std::size_t k) { return kept.substr(row[k], row[k + 1] - row[k]); };
        if (content_column_) {
          for (std::size_t k : contents) out.joined += field(k);
        } else {
          for (std::size_t p = 0; p < others.size(); ++p) {
            if (p) out.joined.push_back('\n');
            out.joined += headers[others[p]];
            out.joined.push_back('=');
            out.joined += field(others[p]);
          }
        }
        out.joined_ends.push_back(out.joined.size());
      }
      ++out.rows;
    }
    // A row read past max_rows, or the part of one that failed there.
    out.ends.resize(1 + out.rows * out.fields);
    out.text = std::move(reader).take();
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
    d.content = std::string(rows.content(i));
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
