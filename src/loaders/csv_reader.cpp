#include "loaders/csv_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "fs/read.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

namespace {

// One read asks for at most this much: with max_rows a caller stops early,
// and a huge file is not read whole for a few rows.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// The first buffer holds a regular file whole up to this size.
constexpr std::size_t kFirstBuffer = std::size_t{256} << 20;

// Moves the plain run at `p` (up to a delimiter, CR, LF or `end`) down to
// `w` (w <= p) and returns where it stopped.
const char* move_plain(const char* p, const char* end, char*& w, char delimiter) {
#ifdef __SSE2__
  const __m128i d = _mm_set1_epi8(delimiter);
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, d), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      // The whole block stored reaches no byte not yet read when the kept
      // bytes end 16 or more before the reading; else only its head moves.
      if (p - w >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      } else {
        std::memmove(w, p, k);
      }
      w += k;
      return p + k;
    }
    // A whole block: the store reaches at most the block just loaded.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    w += 16;
    p += 16;
  }
#endif
  while (p < end && *p != delimiter && *p != '\n' && *p != '\r') *w++ = *p++;
  return p;
}

bool all_ascii(const char* p, std::size_t n) noexcept {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (std::uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    high |= w;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

CsvReader::CsvReader(const std::filesystem::path& path, char delimiter) : delimiter_(delimiter) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw fs::IoError::from_errno(errno);
  struct stat st {};
  // The size is a hint only: FIFOs and growing files read on until the end.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_hint_ = static_cast<std::uint64_t>(st.st_size);
    // One byte more, so the read that finds the end needs no larger buffer.
    cap_ = static_cast<std::size_t>(std::min<std::uint64_t>(size_hint_ + 1, kFirstBuffer));
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  }
}

CsvReader::~CsvReader() {
  if (fd_ >= 0) ::close(fd_);
}

CsvBytes CsvReader::take() && noexcept { return CsvBytes{std::move(buf_), kept_}; }

bool CsvReader::fill() {
  if (eof_) return false;
  if (len_ == cap_) {
    // Offsets stay the file's own: the kept fields and the bytes not yet
    // parsed keep their places (what lies between is spent).
    const std::size_t cap = std::max<std::size_t>(cap_ * 2, 64 * 1024);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (kept_) std::memcpy(grown.get(), buf_.get(), kept_);
    if (len_ > at_) std::memcpy(grown.get() + at_, buf_.get() + at_, len_ - at_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.get() + len_, std::min(cap_ - len_, kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::IoError::from_errno(errno);
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    len_ += static_cast<std::size_t>(n);
    return true;
  }
}

bool CsvReader::next(std::vector<std::size_t>& ends) {
  if (!bom_checked_) {
    bom_checked_ = true;
    while (len_ - at_ < 3 && fill()) {
    }
    if (len_ - at_ >= 3 && std::string_view(buf_.get() + at_, 3) == "\xEF\xBB\xBF") at_ += 3;
  }
  // Empty lines before the record are skipped (this also takes the LF of a
  // CRLF whose CR ended the previous record).
  for (;;) {
    if (at_ == len_ && !fill()) return false;
    const char b = buf_[at_];
    if (b != '\n' && b != '\r') break;
    ++at_;
    if (b == '\n') ++line_;
  }
  pos_ = {records_, line_, at_};
  const std::size_t first = ends.size();
  const std::size_t begin = kept_;
  enum class St { StartField, InField, InQuoted, QuoteInQuoted };
  St st = St::StartField;
  bool done = false;
  while (!done) {
    if (at_ == len_ && !fill()) break;
    char* const base = buf_.get();
    const char* p = base + at_;
    const char* const end = base + len_;
    char* w = base + kept_;
    while (p < end) {
      if (st == St::InField) {
        p = move_plain(p, end, w, delimiter_);
        if (p == end) break;
      } else if (st == St::InQuoted) {
        // The run up to the next quote in one move.
        const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (q == nullptr) q = end;
        line_ += static_cast<std::uint64_t>(std::count(p, q, '\n'));
        std::memmove(w, p, static_cast<std::size_t>(q - p));
        w += q - p;
        p = q;
        if (p == end) break;
        ++p;
        st = St::QuoteInQuoted;
        continue;
      }
      const char b = *p++;
      if (b == '\n') ++line_;
      if (st == St::QuoteInQuoted && b == '"') {
        *w++ = '"';
        st = St::InQuoted;
        continue;
      }
      if (b == delimiter_) {
        ends.push_back(static_cast<std::size_t>(w - base));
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
      *w++ = b;
      st = St::InField;
    }
    at_ = static_cast<std::size_t>(p - base);
    kept_ = static_cast<std::size_t>(w - base);
  }
  ends.push_back(kept_);
  ++records_;
  check(ends.size() - first, begin, ends.data() + first);
  return true;
}

void CsvReader::check(std::size_t count, std::size_t begin, const std::size_t* ends) {
  if (!expected_fields_) {
    expected_fields_ = count;
  } else if (count != *expected_fields_) {
    throw CsvError(fmt::format(
        "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} fields",
        pos_.record, pos_.line, pos_.byte, count, *expected_fields_));
  }
  // A record of ASCII is UTF-8 throughout. Any other is checked whole:
  // valid, its fields are too unless one starts inside a character (with a
  // continuation byte), and only then is each checked for the error.
  const char* const base = buf_.get();
  const std::string_view record(base + begin, kept_ - begin);
  last_ascii_ = all_ascii(record.data(), record.size());
  if (last_ascii_) return;
  bool valid = text::is_valid_utf8(record);
  for (std::size_t i = 0; valid && i + 1 < count; ++i)
    valid = ends[i] == kept_ || (static_cast<unsigned char>(base[ends[i]]) & 0xC0) != 0x80;
  if (valid) return;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i ? ends[i - 1] : begin;
    if (auto bad = text::validate_utf8(std::string_view(base + from, ends[i] - from))) {
      throw CsvError(fmt::format(
          "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} near "
          "byte index {}",
          pos_.record, pos_.line, i, pos_.byte, i, bad->valid_up_to));
    }
  }
}

bool CsvReader::read(std::vector<std::string>& fields) {
  scratch_.clear();
  const std::size_t begin = kept_;
  if (!next(scratch_)) return false;
  fields.resize(scratch_.size());
  std::size_t from = begin;
  for (std::size_t i = 0; i < scratch_.size(); ++i) {
    fields[i].assign(buf_.get() + from, scratch_[i] - from);
    from = scratch_[i];
  }
  kept_ = begin;
  return true;
}

}  // namespace qv::loaders
