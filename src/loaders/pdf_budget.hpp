// The file's bytes as qpdf reads them while it repairs a damaged file,
// counted against a budget. Includes qpdf: C++17 sources only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>

namespace qv::loaders::pdf {

// What a damaged file's repair may read, against its size: an honest repair
// reads the file a few times over; hostile damage makes it re-read the rest
// of the file at every line.
inline constexpr std::size_t kRepairReadsPerByte = 16;
inline constexpr std::size_t kRepairReadsFloor = std::size_t{8} << 20;
// And how many warnings it may raise: an honest repair raises a handful;
// unterminated trailers raise one per repeated key, each kept in memory.
inline constexpr std::size_t kRepairWarnings = 2000;

// Past the budget the file reads as ended, so whatever loop qpdf is in runs
// out of input at once; the caller then refuses the file.
class BudgetedSource final : public InputSource {
 public:
  BudgetedSource(const std::string& name, std::string_view bytes, std::size_t budget, const QPDF& reader)
      : buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size()),
        inner_(name, &buffer_, false),
        size_(static_cast<qpdf_offset_t>(bytes.size())),
        budget_(budget),
        reader_(reader) {}

  bool exhausted() const noexcept { return exhausted_; }

  qpdf_offset_t findAndSkipNextEOL() override;
  std::string const& getName() const override { return inner_.getName(); }
  qpdf_offset_t tell() override { return inner_.tell(); }
  void seek(qpdf_offset_t offset, int whence) override { inner_.seek(offset, whence); }
  void rewind() override { inner_.rewind(); }
  size_t read(char* buffer, size_t length) override;
  void unreadCh(char ch) override { inner_.unreadCh(ch); }

 private:
  // True once the budget is spent.
  bool spend(std::size_t n);

  Buffer buffer_;  // borrows the bytes
  BufferInputSource inner_;
  qpdf_offset_t size_;
  std::size_t budget_;
  const QPDF& reader_;
  std::size_t spent_ = 0;
  bool exhausted_ = false;
};

}  // namespace qv::loaders::pdf
