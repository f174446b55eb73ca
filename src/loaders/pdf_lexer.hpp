// A content stream's operators and their operands, read straight from the
// decoded bytes. Operands live in buffers reused from one operator to the
// next, so reading a page allocates only while those buffers grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::loaders::pdf {

struct Operand {
  enum class Kind : std::uint8_t {
    Number,
    Name,    // its bytes keep the leading '/', escapes decoded: as a dictionary key reads
    String,  // literal or hex, decoded
    Array,   // its items follow in ContentLexer::items
    Other,   // booleans, null, dictionaries, keywords inside arrays
  };
  Kind kind = Kind::Other;
  double number = 0;
  // Name and String: bytes in the lexer's arena; Array: its span of items.
  std::uint32_t at = 0, size = 0;
};

// Arrays and dictionaries nested deeper than this fail the page: content
// streams need a few levels, and a hostile one could ask for any number.
inline constexpr int kMaxContentNesting = 64;
// Operands and array items held for one operator; past this the page fails
// rather than hold a stream's worth of them.
inline constexpr std::size_t kMaxContentOperands = std::size_t{1} << 20;

// Thrown when the stream breaks one of the bounds above.
struct ContentLimit {
  const char* why;
};

class ContentLexer {
 public:
  explicit ContentLexer(std::string_view data) : s_(data) {}

  // Reads up to the next operator; false at the end of the data (operands
  // left without an operator are dropped). An inline image's data is passed
  // over: its operator reads as "ID".
  bool next();

  std::string_view op() const noexcept { return op_; }
  std::span<const Operand> operands() const noexcept { return operands_; }
  // The top-level items of an Array operand; nested arrays read as Other.
  std::span<const Operand> items(const Operand& array) const noexcept {
    return std::span<const Operand>(items_).subspan(array.at, array.size);
  }
  std::string_view bytes(const Operand& o) const noexcept { return std::string_view(arena_).substr(o.at, o.size); }

 private:
  void skip_blanks();
  // The value at the cursor, which is on a delimiter.
  void value(int depth, bool keep);
  // Skips what a dictionary holds up to its closing ">>".
  void skip_dictionary(int depth);
  void skip_inline_image();
  Operand string_literal(bool keep);
  Operand string_hex(bool keep);
  Operand name(bool keep);
  std::string_view word();
  void hold(std::size_t n) const;

  std::string_view s_;
  std::size_t i_ = 0;
  std::string_view op_;
  std::vector<Operand> operands_;
  std::vector<Operand> items_;
  std::string arena_;
};

}  // namespace qv::loaders::pdf
