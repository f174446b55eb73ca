#include "loaders/csv_reader.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/read.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

CsvReader::CsvReader(const std::filesystem::path& path, char delimiter) : delimiter_(delimiter) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw fs::IoError::from_errno(errno);
}

CsvReader::~CsvReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool CsvReader::fill() {
  if (eof_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::IoError::from_errno(errno);
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    len_ = static_cast<std::size_t>(n);
    at_ = 0;
    return true;
  }
}

bool CsvReader::read(std::vector<std::string>& fields) {
  if (!bom_checked_) {
    bom_checked_ = true;
    if (at_ == len_) fill();
    if (len_ - at_ >= 3 && std::string_view(buf_ + at_, 3) == "\xEF\xBB\xBF") {
      at_ += 3;
      byte_ += 3;
    }
  }
  // Empty lines before the record are skipped (this also takes the LF of a
  // CRLF whose CR ended the previous record).
  for (;;) {
    if (at_ == len_ && !fill()) return false;
    const char b = buf_[at_];
    if (b != '\n' && b != '\r') break;
    ++at_;
    ++byte_;
    if (b == '\n') ++line_;
  }
  pos_ = {records_, line_, byte_};
  enum class St { StartField, InField, InQuoted, QuoteInQuoted };
  std::size_t count = 0;
  if (fields.empty()) fields.emplace_back();
  fields[0].clear();
  St st = St::StartField;
  bool done = false;
  while (!done) {
    if (at_ == len_ && !fill()) break;
    const char* p = buf_ + at_;
    const char* const end = buf_ + len_;
    std::string* field = &fields[count];
    while (p < end) {
      if (st == St::InField) {
        // The rest of a plain field in one append, not byte by byte.
        const char* q = p;
        while (q < end && *q != delimiter_ && *q != '\n' && *q != '\r') ++q;
        field->append(p, static_cast<std::size_t>(q - p));
        p = q;
        if (p == end) break;
      }
      const char b = *p++;
      if (b == '\n') ++line_;
      if (st == St::InQuoted) {
        if (b == '"') {
          st = St::QuoteInQuoted;
        } else {
          // Copy the run up to the next quote in one go.
          const char* q = p - 1;
          const char* stop = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
          if (stop == nullptr) stop = end;
          for (const char* r = p; r < stop; ++r) line_ += *r == '\n';
          field->append(q, static_cast<std::size_t>(stop - q));
          p = stop;
        }
        continue;
      }
      if (st == St::QuoteInQuoted && b == '"') {
        field->push_back('"');
        st = St::InQuoted;
        continue;
      }
      if (b == delimiter_) {
        ++count;
        if (count == fields.size()) fields.emplace_back();
        field = &fields[count];
        field->clear();
        st = St::StartField;
        continue;
      }
      if (b == '\n' || b == '\r') {
        done = true;
        break;
      }
      if (st == St::StartField && b == '"') {
        st = St::InQuoted;
        continue;
      }
      field->push_back(b);
      st = St::InField;
    }
    byte_ += static_cast<std::uint64_t>(p - (buf_ + at_));
    at_ = static_cast<std::size_t>(p - buf_);
  }
  ++count;
  fields.resize(count);
  ++records_;
  if (!expected_fields_) {
    expected_fields_ = count;
  } else if (count != *expected_fields_) {
    throw CsvError(fmt::format(
        "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} fields",
        pos_.record, pos_.line, pos_.byte, count, *expected_fields_));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (auto bad = text::validate_utf8(fields[i])) {
      throw CsvError(fmt::format(
          "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} near "
          "byte index {}",
          pos_.record, pos_.line, i, pos_.byte, i, bad->valid_up_to));
    }
  }
  return true;
}

}  // namespace qv::loaders
