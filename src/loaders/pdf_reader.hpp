// The PDF reader the PDF loader stands on: bytes in, page texts and warnings
// out. Free of qpdf's types and of C++20, since qpdf 11.3's headers only
// compile as C++17 under clang (its JSON.hh defines a constexpr destructor of
// a vector of an incomplete type in C++20); the sources that include them are
// built as C++17.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::loaders {

// A decoded content stream (a page's, a form's or a CMap) past this size
// fails its page; the text of the whole file is held to it too.
inline constexpr std::size_t kPdfStreamLimit = 256u << 20;

namespace pdf_reader {

// Hears what reading one file finds, in the order it is found.
class Listener {
 public:
  virtual ~Listener() = default;
  // Once, before the first page.
  virtual void pages(std::size_t count) = 0;
  // Each page in order; `text` is null when the page's text cannot be told,
  // `why` then says why when that is known (else null).
  virtual void page(std::size_t index, std::string* text, const std::string* why) = 0;
  virtual void warning(const std::string& message) = 0;
};

enum class Outcome {
  Read,          // every page was heard
  Unrepairable,  // damaged past what the repair budget allows
  Failed,        // not a readable file: `message` says why
};

struct Result {
  Outcome outcome = Outcome::Read;
  std::string message;
};

// Reads `bytes` (named `source` in qpdf's messages). A damaged file is
// repaired under a budget; pages heard before an Unrepairable outcome are no
// partial success.
Result read(std::string_view bytes, const std::string& source, Listener& to);

}  // namespace pdf_reader
}  // namespace qv::loaders
