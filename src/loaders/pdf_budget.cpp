#include "loaders/pdf_budget.hpp"

#include <algorithm>

namespace qv::loaders::pdf {

qpdf_offset_t BudgetedSource::findAndSkipNextEOL() {
  if (spend(0)) {
    inner_.seek(0, SEEK_END);
    return size_;
  }
  const qpdf_offset_t before = inner_.tell();
  const qpdf_offset_t at = inner_.findAndSkipNextEOL();
  spend(static_cast<std::size_t>(std::max<qpdf_offset_t>(inner_.tell() - before, 0)));
  return at;
}

size_t BudgetedSource::read(char* buffer, size_t length) {
  if (spend(0)) {
    last_offset = inner_.tell();
    return 0;
  }
  const size_t n = inner_.read(buffer, length);
  last_offset = inner_.getLastOffset();
  spend(n);
  return n;
}

bool BudgetedSource::spend(std::size_t n) {
  spent_ += n;
  if (spent_ > budget_ || reader_.numWarnings() > kRepairWarnings) exhausted_ = true;
  return exhausted_;
}

}  // namespace qv::loaders::pdf
