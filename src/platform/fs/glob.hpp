// Shell-style path patterns: `*` any run, `?` one character, `[...]` and
// `[!...]` classes, `**` any number of directories as a whole component.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fs {

// what(): "Pattern syntax error near position {}: {}".
class GlobError : public std::runtime_error {
 public:
  GlobError(std::size_t position, std::string_view reason);
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

class Glob {
 public:
  // Throws GlobError for `***`, a `**` sharing its component, or an
  // unclosed class. Positions count characters.
  explicit Glob(std::string_view pattern);

  // Whole-text match, case-sensitive. Wildcards also match '/', and a
  // leading dot needs no literal match.
  bool matches(std::string_view path) const;

  struct Token;

 private:
  std::vector<Token> tokens_;
};

struct Glob::Token {
  enum Kind { Char, AnyChar, AnySequence, AnyRecursive, Class };
  Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
  Kind kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

}  // namespace qv::fs
