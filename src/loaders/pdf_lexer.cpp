#include "loaders/pdf_lexer.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace qv::loaders::pdf {

namespace {

// Byte classes of PDF's syntax: 1 white space, 2 delimiter, 0 regular.
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {0, 9, 10, 12, 13, 32}) t[c] = 1;
  for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) t[c] = 2;
  return t;
}();

bool blank(unsigned char c) { return kClass[c] == 1; }
bool regular(unsigned char c) { return kClass[c] == 0; }

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number as PDF writes one (sign, digits, at most one point, a digit
// somewhere), else false: such a word is an operator.
bool number(std::string_view w, double& out) {
  std::size_t k = 0;
  bool negative = false;
  if (w[0] == '+' || w[0] == '-') {
    negative = w[0] == '-';
    k = 1;
  }
  std::uint64_t mantissa = 0;
  int digits = 0, scale = 0;
  bool point = false;
  for (; k < w.size(); ++k) {
    const char c = w[k];
    if (c >= '0' && c <= '9') {
      if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
        if (mantissa) ++digits;
        if (point) ++scale;
      } else if (!point) {
        --scale;  // past what the mantissa holds: counts as a power of ten
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  const bool any_digit = w.find_first_of("0123456789") != std::string_view::npos;
  if (!any_digit) return false;
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double v;
  if (mantissa < (std::uint64_t{1} << 53) && scale >= 0 && scale <= 22) {
    // Both exact, so the quotient is rounded once, as a full parse rounds it.
    v = static_cast<double>(mantissa) / kPow10[scale];
  } else {
    const std::string_view body = w.substr(w[0] == '+' || w[0] == '-' ? 1 : 0);
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec != std::errc()) v = 0;
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

void ContentLexer::hold(std::size_t n) const {
  if (operands_.size() + items_.size() + n > kMaxContentOperands) throw ContentLimit{"content has too many operands"};
}

void ContentLexer::skip_blanks() {
  const std::size_t n = s_.size();
  while (i_ < n) {
    const unsigned char c = s_[i_];
    if (blank(c)) {
      ++i_;
    } else if (c == '%') {
      while (i_ < n && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
    } else {
      return;
    }
  }
}

std::string_view ContentLexer::word() {
  const std::size_t start = i_, n = s_.size();
  while (i_ < n && regular(static_cast<unsigned char>(s_[i_]))) ++i_;
  return s_.substr(start, i_ - start);
}

bool ContentLexer::next() {
  operands_.clear();
  items_.clear();
  arena_.clear();
  for (;;) {
    skip_blanks();
    if (i_ >= s_.size()) return false;
    if (!regular(static_cast<unsigned char>(s_[i_]))) {
      value(0, true);
      continue;
    }
    const std::string_view w = word();
    Operand o;
    if (number(w, o.number)) {
      o.kind = Operand::Kind::Number;
    } else if (w != "true" && w != "false" && w != "null") {
      op_ = w;
      if (w == "ID") skip_inline_image();
      return true;
    }
    hold(1);
    operands_.push_back(o);
  }
}

// Reads the value at the cursor (a delimiter) and, when `keep`, adds it to
// the operands (depth 0) or to the items of the array being read (depth 1);
// deeper values are read past and dropped.
void ContentLexer::value(int depth, bool keep) {
  const char c = s_[i_];
  std::vector<Operand>& into = depth == 0 ? operands_ : items_;
  Operand o;
  if (c == '(') {
    o = string_literal(keep);
  } else if (c == '<' && i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
    if (depth + 1 > kMaxContentNesting) throw ContentLimit{"content nested too deeply"};
    i_ += 2;
    skip_dictionary(depth + 1);
  } else if (c == '<') {
    o = string_hex(keep);
  } else if (c == '/') {
    o = name(keep);
  } else if (c == '[') {
    if (depth + 1 > kMaxContentNesting) throw ContentLimit{"content nested too deeply"};
    ++i_;
    // Only an operand's own items are kept: a nested array reads as one item.
    const bool items = keep && depth == 0;
    o.kind = items ? Operand::Kind::Array : Operand::Kind::Other;
    o.at = static_cast<std::uint32_t>(items_.size());
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      const unsigned char d = s_[i_];
      if (d == ']') {
        ++i_;
        break;
      }
      if (!regular(d)) {
        value(depth + 1, items);
        continue;
      }
      const std::string_view w = word();
      if (!items) continue;
      Operand item;
      if (number(w, item.number)) item.kind = Operand::Kind::Number;
      hold(1);
      items_.push_back(item);
    }
    if (items) o.size = static_cast<std::uint32_t>(items_.size() - o.at);
  } else {
    // A stray closer or brace: no value.
    ++i_;
    return;
  }
  if (!keep) return;
  hold(1);
  into.push_back(o);
}

void ContentLexer::skip_dictionary(int depth) {
  for (;;) {
    skip_blanks();
    if (i_ >= s_.size()) return;
    const unsigned char c = s_[i_];
    if (c == '>' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
      i_ += 2;
      return;
    }
    if (regular(c)) {
      word();
    } else {
      value(depth, false);
    }
  }
}

Operand ContentLexer::string_literal(bool keep) {
  Operand o;
  o.kind = Operand::Kind::String;
  o.at = static_cast<std::uint32_t>(arena_.size());
  const std::size_t n = s_.size();
  int parens = 1;
  ++i_;
  while (i_ < n) {
    // The bytes up to the next one that means something are taken as they are.
    std::size_t run = i_;
    while (run < n && s_[run] != '\\' && s_[run] != '(' && s_[run] != ')' && s_[run] != '\r') ++run;
    if (keep) arena_.append(s_.data() + i_, run - i_);
    i_ = run;
    if (i_ >= n) break;
    const char c = s_[i_++];
    if (c == '(') {
      ++parens;
      if (keep) arena_.push_back(c);
    } else if (c == ')') {
      if (--parens == 0) break;
      if (keep) arena_.push_back(c);
    } else if (c == '\r') {
      // An end of line in a string is a line feed, however it was written.
      if (i_ < n && s_[i_] == '\n') ++i_;
      if (keep) arena_.push_back('\n');
    } else {
      if (i_ >= n) break;
      const char e = s_[i_++];
      char out = e;
      switch (e) {
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case '\r':
          if (i_ < n && s_[i_] == '\n') ++i_;
          continue;  // a line continued
        case '\n':
          continue;
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && i_ < n && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
              v = v * 8 + static_cast<unsigned>(s_[i_++] - '0');
            out = static_cast<char>(v & 0xFF);
          }
      }
      if (keep) arena_.push_back(out);
    }
  }
  o.size = static_cast<std::uint32_t>(arena_.size() - o.at);
  return o;
}

Operand ContentLexer::string_hex(bool keep) {
  Operand o;
  o.kind = Operand::Kind::String;
  o.at = static_cast<std::uint32_t>(arena_.size());
  const std::size_t n = s_.size();
  int high = -1;
  for (++i_; i_ < n && s_[i_] != '>'; ++i_) {
    const int d = hex_digit(static_cast<unsigned char>(s_[i_]));
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      if (keep) arena_.push_back(static_cast<char>(high << 4 | d));
      high = -1;
    }
  }
  if (i_ < n) ++i_;
  // An odd last digit is followed by a zero.
  if (high >= 0 && keep) arena_.push_back(static_cast<char>(high << 4));
  o.size = static_cast<std::uint32_t>(arena_.size() - o.at);
  return o;
}

Operand ContentLexer::name(bool keep) {
  Operand o;
  o.kind = Operand::Kind::Name;
  o.at = static_cast<std::uint32_t>(arena_.size());
  ++i_;
  const std::string_view w = word();
  if (keep) {
    arena_.push_back('/');
    for (std::size_t k = 0; k < w.size(); ++k) {
      int hi, lo;
      if (w[k] == '#' && k + 2 < w.size() && (hi = hex_digit(static_cast<unsigned char>(w[k + 1]))) >= 0 &&
          (lo = hex_digit(static_cast<unsigned char>(w[k + 2]))) >= 0) {
        arena_.push_back(static_cast<char>(hi << 4 | lo));
        k += 2;
      } else {
        arena_.push_back(w[k]);
      }
    }
  }
  o.size = static_cast<std::uint32_t>(arena_.size() - o.at);
  return o;
}

void ContentLexer::skip_inline_image() {
  // The data starts after one blank and runs to an "EI" with a blank
  // before it and no regular byte after it.
  const std::size_t n = s_.size();
  if (i_ < n && blank(static_cast<unsigned char>(s_[i_]))) ++i_;
  for (std::size_t k = i_; k + 1 < n; ++k) {
    const void* e = std::memchr(s_.data() + k, 'E', n - 1 - k);
    if (!e) break;
    k = static_cast<std::size_t>(static_cast<const char*>(e) - s_.data());
    if (s_[k + 1] == 'I' && k > 0 && blank(static_cast<unsigned char>(s_[k - 1])) &&
        (k + 2 == n || !regular(static_cast<unsigned char>(s_[k + 2])))) {
      i_ = k + 2;
      return;
    }
  }
  i_ = n;
}

}  // namespace qv::loaders::pdf
