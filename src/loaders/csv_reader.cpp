#include "loaders/csv_reader.hpp"

#include <cerrno>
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

int CsvReader::next_byte() {
  if (at_ == len_ && !fill()) return -1;
  const unsigned char c = static_cast<unsigned char>(buf_[at_++]);
  ++byte_;
  if (c == '\n') ++line_;
  return c;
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
  enum class St { StartField, InField, InQuoted, QuoteInQuoted };
  std::size_t count = 0;
  auto field = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& f = fields[count];
    return f;
  };
  int c;
  // Empty lines before the record are skipped.
  for (;;) {
    if (at_ == len_ && !fill()) return false;
    const char b = buf_[at_];
    if (b != '\n' && b != '\r') break;
    next_byte();
  }
  pos_ = {records_, line_, byte_};
  field().clear();
  St st = St::StartField;
  for (;;) {
    c = next_byte();
    if (c < 0) break;
    const char b = static_cast<char>(c);
    if (st == St::InQuoted) {
      if (b == '"') {
        st = St::QuoteInQuoted;
      } else {
        fields[count].push_back(b);
      }
      continue;
    }
    if (st == St::QuoteInQuoted && b == '"') {
      fields[count].push_back('"');
      st = St::InQuoted;
      continue;
    }
    if (b == delimiter_) {
      ++count;
      field().clear();
      st = St::StartField;
      continue;
    }
    if (b == '\n' || b == '\r') {
      // CRLF ends one record; the LF is consumed with it.
      if (b == '\r') {
        if (at_ == len_) fill();
        if (at_ < len_ && buf_[at_] == '\n') next_byte();
      }
      break;
    }
    if (st == St::StartField && b == '"') {
      st = St::InQuoted;
      continue;
    }
    fields[count].push_back(b);
    st = St::InField;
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
