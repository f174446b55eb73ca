// A streaming reader of delimited text: double-quoted fields with doubled
// quotes, records ending at LF, CR or CRLF, empty lines skipped, a leading
// UTF-8 byte-order mark skipped, strict field counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::loaders {

struct CsvPosition {
  std::uint64_t record = 0;  // from 0, the header row included
  std::uint64_t line = 1;    // 1-based line the record starts on
  std::uint64_t byte = 0;    // 0-based offset of the record's first byte
};

// what() is the message a caller shows after "csv: ".
class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CsvReader {
 public:
  // Opens the file; a failure throws fs::IoError.
  CsvReader(const std::filesystem::path& path, char delimiter);
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Reads the next record into `fields` (buffers reused). Returns false at
  // the end. Throws CsvError for a field count that differs from the first
  // record's or a field that is not UTF-8, fs::IoError for a read failure.
  bool read(std::vector<std::string>& fields);
  // Where the record last read starts.
  const CsvPosition& position() const noexcept { return pos_; }

 private:
  bool fill();

  int fd_ = -1;
  char delimiter_;
  char buf_[8192];
  std::size_t len_ = 0, at_ = 0;
  bool eof_ = false;
  std::uint64_t byte_ = 0;  // offset of the next byte
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  std::optional<std::size_t> expected_fields_;
  bool bom_checked_ = false;
  CsvPosition pos_;
};

}  // namespace qv::loaders
