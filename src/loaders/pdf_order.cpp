// Reading order of a page's lines.
#include "loaders/pdf_text.hpp"
#include "text/unicode.hpp"

namespace qv::loaders::pdf {

// Lines drawn glyph by glyph from the right are in reading order already.
std::string reading_order(std::string text, Pen& pen) {
  if (!text::has_strong_rtl(text)) return text;
  pen.lines.back().second = pen.backward > pen.forward;
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < pen.lines.size(); ++k) {
    const std::size_t start = pen.lines[k].first;
    const std::size_t end = k + 1 < pen.lines.size() ? pen.lines[k + 1].first - 1 : text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!pen.lines[k].second && text::has_strong_rtl(line)) {
      out += text::visual_to_logical(line);
    } else {
      out += line;
    }
    if (end < text.size()) out.push_back(text[end]);
  }
  return out;
}

}  // namespace qv::loaders::pdf
