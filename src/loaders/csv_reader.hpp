// A reader of delimited text: double-quoted fields with doubled quotes,
// records ending at LF, CR or CRLF, empty lines skipped, a leading UTF-8
// byte-order mark skipped, strict field counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Bytes owned in one block, not zeroed when made.
struct CsvBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const noexcept { return {data.get(), size}; }
};

// The file is read into one buffer, in pieces as records are asked for.
// Records are unquoted in place: the fields of the records kept so far lie
// back to back at the buffer's start, each no longer than its quoted form,
// so the bytes a record is written over were all read already.
class CsvReader {
 public:
  // Opens the file; a failure throws fs::IoError.
  CsvReader(const std::filesystem::path& path, char delimiter);
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Reads the next record and keeps it: appends the end of each of its
  // fields (offsets into kept(); the first begins where kept() ended
  // before) to `ends`. Returns false at the end. Throws CsvError for a field
  // count that differs from the first record's or a field that is not
  // UTF-8, fs::IoError for a read failure; `ends` may then hold a part of
  // the record.
  bool next(std::vector<std::size_t>& ends);
  // Reads the next record into `fields` (buffers reused) without keeping
  // it. Returns and throws as next does.
  bool read(std::vector<std::string>& fields);
  // Where the record last read starts.
  const CsvPosition& position() const noexcept { return pos_; }
  // Whether the record last read holds only ASCII.
  bool last_ascii() const noexcept { return last_ascii_; }
  std::string_view kept() const noexcept { return {buf_.get(), kept_}; }
  // The file's size when known (a regular file), else 0.
  std::uint64_t size_hint() const noexcept { return size_hint_; }
  // The kept records' bytes; the reader is done with after this.
  CsvBytes take() && noexcept;

 private:
  bool fill();
  void check(std::size_t count, std::size_t begin, const std::size_t* ends);

  int fd_ = -1;
  char delimiter_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;   // bytes read; offsets are the file's own
  std::size_t at_ = 0;    // the next byte to parse
  std::size_t kept_ = 0;  // the end of the kept fields
  std::uint64_t size_hint_ = 0;
  bool eof_ = false;
  bool last_ascii_ = true;
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  std::optional<std::size_t> expected_fields_;
  bool bom_checked_ = false;
  CsvPosition pos_;
  std::vector<std::size_t> scratch_;
};

}  // namespace qv::loaders
