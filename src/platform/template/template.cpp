#include "template/template.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "template/value.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace qv::tmpl {

TemplateError::TemplateError(std::string message, std::string name, std::size_t line)
    : std::runtime_error(fmt::format("{} (in {}:{})", message, name, line)), message_(std::move(message)), line_(line) {}

namespace {

// A failure inside the engine; the template's name is added at the surface.
struct Fail {
  std::string message;
  std::size_t line;
};
[[noreturn]] void fail(std::size_t line, std::string message) { throw Fail{std::move(message), line}; }

// ---------------------------------------------------------------------------
// Lexer

enum class T { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, Str, Int, Float, Op, Eof };

struct Tok {
  T type;
  std::string text;
  std::size_t line;
  std::int64_t i = 0;
  double f = 0;
};

const char* describe(T t) {
  switch (t) {
    case T::VarEnd: return "end of print statement";
    case T::BlockEnd: return "end of statement block";
    case T::Eof: return "end of template";
    default: return "token";
  }
}

std::string tok_text(const Tok& t) {
  if (t.type == T::Name || t.type == T::Op) return t.text;
  if (t.type == T::Int) return "integer";
  if (t.type == T::Float) return "float";
  if (t.type == T::Str) return "string";
  return describe(t.type);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void rstrip_ws(std::string& s) {
  while (!s.empty() && is_ws(s.back())) s.pop_back();
}

class Lexer {
 public:
  explicit Lexer(std::string src) : src_(std::move(src)) {}

  std::vector<Tok> run() {
    bool strip_next = false;
    while (pos_ < src_.size()) {
      const std::size_t open = find_open(pos_);
      std::string data = src_.substr(pos_, open - pos_);
      const std::size_t data_line = line_;
      count_lines(pos_, open);
      pos_ = open;
      const bool strip_before = open + 2 < src_.size() + 1 && open < src_.size() && open + 2 < src_.size() &&
                                src_[open + 2] == '-';
      if (strip_next) {
        std::size_t k = 0;
        while (k < data.size() && is_ws(data[k])) ++k;
        data.erase(0, k);
      }
      if (strip_before) rstrip_ws(data);
      strip_next = false;
      if (!data.empty()) out_.push_back({T::Data, std::move(data), data_line});
      if (open >= src_.size()) break;
      const char kind = src_[open + 1];
      pos_ = open + 2 + (strip_before ? 1 : 0);
      if (pos_ < src_.size() && src_[pos_] == '+' && !strip_before) ++pos_;
      if (kind == '#') {
        strip_next = comment();
      } else if (kind == '%' && raw_block(strip_next)) {
        // handled
      } else {
        strip_next = tag(kind == '{' ? T::VarBegin : T::BlockBegin, kind == '{' ? "}}" : "%}");
      }
    }
    out_.push_back({T::Eof, "", line_});
    return std::move(out_);
  }

 private:
  std::size_t find_open(std::size_t from) const {
    for (std::size_t i = from; i + 1 < src_.size(); ++i)
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    return src_.size();
  }
  void count_lines(std::size_t a, std::size_t b) { line_ += static_cast<std::size_t>(std::count(src_.begin() + a, src_.begin() + b, '\n')); }

  bool comment() {
    const std::size_t start_line = line_;
    const std::size_t close = src_.find("#}", pos_);
    if (close == std::string::npos) fail(start_line, "Missing end of comment tag");
    const bool strip = close > pos_ && src_[close - 1] == '-';
    count_lines(pos_, close + 2);
    pos_ = close + 2;
    return strip;
  }

  // {% raw %} ... {% endraw %}: the text between is data, unchanged.
  bool raw_block(bool& strip_next) {
    std::size_t p = pos_;
    while (p < src_.size() && is_ws(src_[p])) ++p;
    if (src_.compare(p, 3, "raw") != 0) return false;
    p += 3;
    while (p < src_.size() && is_ws(src_[p])) ++p;
    bool strip_after_open = false;
    if (p < src_.size() && src_[p] == '-') {
      strip_after_open = true;
      ++p;
    }
    if (src_.compare(p, 2, "%}") != 0) return false;
    p += 2;
    const std::size_t start_line = line_;
    // Find "{%" [-] ws "endraw" ws [-] "%}".
    for (std::size_t q = src_.find("{%", p); q != std::string::npos; q = src_.find("{%", q + 2)) {
      std::size_t r = q + 2;
      const bool strip_before = r < src_.size() && src_[r] == '-';
      if (strip_before || (r < src_.size() && src_[r] == '+')) ++r;
      while (r < src_.size() && is_ws(src_[r])) ++r;
      if (src_.compare(r, 6, "endraw") != 0) continue;
      r += 6;
      while (r < src_.size() && is_ws(src_[r])) ++r;
      const bool strip_after = r < src_.size() && src_[r] == '-';
      if (strip_after || (r < src_.size() && src_[r] == '+')) ++r;
      if (src_.compare(r, 2, "%}") != 0) continue;
      std::string body = src_.substr(p, q - p);
      if (strip_after_open) {
        std::size_t k = 0;
        while (k < body.size() && is_ws(body[k])) ++k;
        body.erase(0, k);
      }
      if (strip_before) rstrip_ws(body);
      std::size_t body_line = line_;
      count_lines(pos_, r + 2);
      if (!body.empty()) out_.push_back({T::Data, std::move(body), body_line});
      pos_ = r + 2;
      strip_next = strip_after;
      return true;
    }
    fail(start_line, "Unexpected end of template. Jinja was looking for the following tags: 'endraw'. The innermost block that needs to be closed is 'raw'.");
  }

  bool tag(T begin, const char* close) {
    out_.push_back({begin, "", line_});
    std::size_t open_brackets = 0;  // the tag's end only counts outside brackets
    for (;;) {
      while (pos_ < src_.size() && is_ws(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) {
        fail(line_, fmt::format("unexpected end of template, expected '{}'.", describe(begin == T::VarBegin ? T::VarEnd : T::BlockEnd)));
      }
      const char c = src_[pos_];
      if (open_brackets > 0 && (c == ')' || c == ']' || c == '}')) {
        out_.push_back({T::Op, std::string(1, c), line_});
        ++pos_;
        --open_brackets;
        continue;
      }
      if (c == '-' && src_.compare(pos_ + 1, 2, close) == 0) {
        out_.push_back({begin == T::VarBegin ? T::VarEnd : T::BlockEnd, "", line_});
        pos_ += 3;
        return true;
      }
      if (c == '+' && begin == T::BlockBegin && src_.compare(pos_ + 1, 2, close) == 0) {
        out_.push_back({begin == T::VarBegin ? T::VarEnd : T::BlockEnd, "", line_});
        pos_ += 3;
        return false;
      }
      if (src_.compare(pos_, 2, close) == 0) {
        out_.push_back({begin == T::VarBegin ? T::VarEnd : T::BlockEnd, "", line_});
        pos_ += 2;
        return false;
      }
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t e = pos_;
        while (e < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
        out_.push_back({T::Name, src_.substr(pos_, e - pos_), line_});
        pos_ = e;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        number();
      } else if (c == '\'' || c == '"') {
        string(c);
      } else {
        static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "/", "*", "%", "~", "<", ">",
                                    "=", "(", ")", "[", "]", "{", "}", ",", ".", ":", "|"};
        bool matched = false;
        for (const char* op : ops) {
          const std::size_t n = std::char_traits<char>::length(op);
          if (src_.compare(pos_, n, op) == 0) {
            out_.push_back({T::Op, op, line_});
            pos_ += n;
            if (n == 1 && (*op == '(' || *op == '[' || *op == '{')) ++open_brackets;
            matched = true;
            break;
          }
        }
        if (!matched) fail(line_, fmt::format("unexpected char {} at {}", py_repr(Json(std::string(1, c))), pos_));
      }
    }
  }

  // Digits of `base` with single underscores between them, from p; the end
  // of the run, or p when none.
  std::size_t digit_run(std::size_t p, int base, bool lead_underscore = false) const {
    auto is_digit = [&](char c) { return hex_digit(c) >= 0 && hex_digit(c) < base; };
    std::size_t e = p;
    std::size_t k = p;
    if (lead_underscore && k < src_.size() && src_[k] == '_') ++k;
    while (k < src_.size() && is_digit(src_[k])) {
      e = ++k;
      if (k + 1 < src_.size() && src_[k] == '_' && is_digit(src_[k + 1])) ++k;
    }
    return e;
  }

  // Numbers as Jinja2 lexes them: a float is digits with a fraction or an
  // exponent (never right after a dot, so `a.0.1` indexes twice); an
  // integer is 0b/0o/0x with digits, a decimal without a leading zero, or
  // zeros. Single underscores may separate digits.
  void number() {
    const bool after_dot = !out_.empty() && out_.back().type == T::Op && out_.back().text == ".";
    auto clean = [&](std::size_t a, std::size_t b) {
      std::string t;
      for (std::size_t k = a; k < b; ++k)
        if (src_[k] != '_') t.push_back(src_[k]);
      return t;
    };
    auto exponent = [&](std::size_t p) -> std::size_t {
      if (p >= src_.size() || (src_[p] != 'e' && src_[p] != 'E')) return p;
      std::size_t k = p + 1;
      if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
      const std::size_t e = digit_run(k, 10);
      return e > k ? e : p;
    };
    if (!after_dot) {
      const std::size_t whole = digit_run(pos_, 10);
      std::size_t e = whole;
      if (e + 1 < src_.size() && src_[e] == '.') {
        const std::size_t frac = digit_run(e + 1, 10);
        if (frac > e + 1) e = exponent(frac);
      } else {
        e = exponent(e);
      }
      if (e > whole) {
        Tok t{T::Float, src_.substr(pos_, e - pos_), line_};
        t.f = std::strtod(clean(pos_, e).c_str(), nullptr);
        out_.push_back(std::move(t));
        pos_ = e;
        return;
      }
    }
    int base = 10;
    std::size_t digits = pos_, e = pos_;
    if (src_[pos_] == '0' && pos_ + 1 < src_.size()) {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(src_[pos_ + 1])));
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
      if (base != 10) {
        digits = pos_ + 2;
        e = digit_run(digits, base, true);
        if (e == digits) base = 10;  // "0x" alone: the integer 0, then a name
      }
    }
    if (base == 10) {
      digits = pos_;
      if (src_[pos_] == '0') {
        e = pos_ + 1;
        for (;;) {
          if (e < src_.size() && src_[e] == '0') {
            ++e;
          } else if (e + 1 < src_.size() && src_[e] == '_' && src_[e + 1] == '0') {
            e += 2;
          } else {
            break;
          }
        }
      } else {
        e = digit_run(pos_, 10);
      }
    }
    Tok t{T::Int, src_.substr(pos_, e - pos_), line_};
    const std::string text = clean(digits, e);
    errno = 0;
    const unsigned long long u = std::strtoull(text.c_str(), nullptr, base);
    if (errno == ERANGE || u > static_cast<unsigned long long>(INT64_MAX)) fail(line_, "integer too large: templates compute integers in 64 bits");
    t.i = static_cast<std::int64_t>(u);
    out_.push_back(std::move(t));
    pos_ = e;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // \N{NAME} at p (just past the N): a character by its Unicode name or
  // alias, any case. Returns the offset past the closing brace.
  std::size_t named_escape(std::size_t p, std::size_t line, std::string& value) {
    const std::size_t close = p < src_.size() && src_[p] == '{' ? src_.find('}', p + 1) : std::string::npos;
    if (close == std::string::npos || close == p + 1) fail(line, "malformed \\N character escape");
    const std::string name = src_.substr(p + 1, close - p - 1);
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-';
    });
    UChar32 cp = -1;
    if (plain && name.front() != ' ' && name.back() != ' ' && name.find("  ") == std::string::npos) {
      for (const UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
        UErrorCode err = U_ZERO_ERROR;
        const UChar32 c = u_charFromName(choice, name.c_str(), &err);
        if (U_SUCCESS(err) && c >= 0) {
          cp = c;
          break;
        }
      }
    }
    if (cp < 0) fail(line, "unknown Unicode character name");
    text::append_utf8(value, static_cast<char32_t>(cp));
    return close + 1;
  }

  void string(char quote) {
    const std::size_t start_line = line_;
    std::string value;
    std::size_t p = pos_ + 1;
    for (;;) {
      if (p >= src_.size()) fail(start_line, "unexpected end of string");
      const char c = src_[p];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c == '\\' && p + 1 < src_.size()) {
        const char n = src_[p + 1];
        p += 2;
        switch (n) {
          case 'n': value.push_back('\n'); break;
          case 't': value.push_back('\t'); break;
          case 'r': value.push_back('\r'); break;
          case '\\': value.push_back('\\'); break;
          case '\'': value.push_back('\''); break;
          case '"': value.push_back('"'); break;
          case '\n': ++line_; break;
          case 'N': p = named_escape(p, start_line, value); break;
          case 'a': value.push_back('\a'); break;
          case 'b': value.push_back('\b'); break;
          case 'f': value.push_back('\f'); break;
          case 'v': value.push_back('\v'); break;
          case 'x':
          case 'u':
          case 'U': {
            const std::size_t want = n == 'x' ? 2 : n == 'u' ? 4 : 8;
            std::uint32_t cp = 0;
            std::size_t k = 0;
            for (int d = 0; k < want && p + k < src_.size() && (d = hex_digit(src_[p + k])) >= 0; ++k)
              cp = cp * 16 + static_cast<std::uint32_t>(d);
            if (k != want) fail(start_line, fmt::format("truncated \\{}{} escape", n, std::string(want, 'X')));
            if (cp > 0x10FFFF) fail(start_line, "illegal Unicode character");
            p += k;
            text::append_utf8(value, static_cast<char32_t>(cp));
            break;
          }
          case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            std::uint32_t cp = static_cast<std::uint32_t>(n - '0');
            for (int k = 0; k < 2 && p < src_.size() && src_[p] >= '0' && src_[p] <= '7'; ++k) cp = cp * 8 + static_cast<std::uint32_t>(src_[p++] - '0');
            text::append_utf8(value, static_cast<char32_t>(cp));
            break;
          }
          default:
            value.push_back('\\');
            value.push_back(n);
        }
        continue;
      }
      value.push_back(c);
      ++p;
    }
    out_.push_back({T::Str, std::move(value), start_line});
    pos_ = p + 1;
  }

  std::string src_;
  std::size_t pos_ = 0, line_ = 1;
  std::vector<Tok> out_;
};

// ---------------------------------------------------------------------------
// Syntax tree

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class EK {
  Const, Name, GetAttr, GetItem, Slice, Call, Filter, Test, Neg, Pos, Not, And, Or, Binary, Compare, Cond,
  List, Dict, Tuple, Slot
};

struct Expr {
  Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  // Operator chains make trees as deep as the text is long: free them
  // with a work list instead of recursion.
  ~Expr() {
    std::vector<ExprPtr> work;
    auto take = [&work](Expr& e) {
      for (auto& a : e.args)
        if (a) work.push_back(std::move(a));
      for (auto& kv : e.kwargs)
        if (kv.second) work.push_back(std::move(kv.second));
      if (e.dyn_args) work.push_back(std::move(e.dyn_args));
      if (e.dyn_kwargs) work.push_back(std::move(e.dyn_kwargs));
    };
    take(*this);
    while (!work.empty()) {
      ExprPtr e = std::move(work.back());
      work.pop_back();
      take(*e);
    }
  }
  EK kind;
  std::size_t line;
  std::shared_ptr<const Json> value;  // Const
  std::string name;         // Name, GetAttr, Filter, Test, Binary op
  std::vector<ExprPtr> args;  // operands, call and filter arguments, items
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  ExprPtr dyn_args, dyn_kwargs;  // a call's *args and **kwargs
  std::vector<std::string> ops;  // Compare
  bool negated = false;          // Test
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

enum class SK { Text, Output, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, With, Block };

struct Stmt {
  SK kind;
  std::size_t line;
  std::string text;             // Text; Set: the attribute of `set ns.attr`; Macro: its name
  ExprPtr expr;                 // Output, For iterable, Set value, CallBlock call, FilterBlock and SetBlock filters
  std::vector<ExprPtr> conds;   // If; Macro, CallBlock: defaults (null: none); With: values
  std::vector<Body> bodies;     // If branches; For, Macro, ...: body
  Body else_body;
  std::vector<std::string> targets;  // For, Set, With: names; Macro, CallBlock: parameters
  ExprPtr pattern;              // For, Set: nested tuple targets, when not plain names
  ExprPtr filter;               // For ... if
  bool recursive = false;       // For
  bool scoped = false, required = false;  // Block
  bool varargs = false, kwargs = false, caller = false;  // what a macro body reads
};

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  Parser(std::vector<Tok> toks, const Limits& limits) : toks_(std::move(toks)), limits_(limits) {}

  Body parse() {
    Body body = block({});
    if (peek().type != T::Eof) fail(peek().line, fmt::format("Encountered unknown tag '{}'.", stopped_at_));
    return body;
  }

 private:
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser, std::size_t line) : p(parser) {
      if (++p.depth_ > p.limits_.max_nesting) fail(line, "template nested too deeply");
    }
    ~Depth() { --p.depth_; }
  };
  // One more link of a left-deep chain (a.b.c, 1+1+1, x|e|e): as deep as nesting.
  void chain_link(std::size_t& links, std::size_t line) {
    if (depth_ + ++links > limits_.max_nesting) fail(line, "template nested too deeply");
  }

  const Tok& peek(std::size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Tok& next() { return toks_[std::min(pos_++, toks_.size() - 1)]; }
  bool is_op(const char* op, std::size_t k = 0) const { return peek(k).type == T::Op && peek(k).text == op; }
  bool is_name(const char* n, std::size_t k = 0) const { return peek(k).type == T::Name && peek(k).text == n; }
  void expect_op(const char* op) {
    if (!is_op(op)) fail(peek().line, fmt::format("expected token '{}', got '{}'", op, tok_text(peek())));
    ++pos_;
  }
  void expect(T t) {
    if (peek().type != t) fail(peek().line, fmt::format("expected token '{}', got '{}'", describe(t), tok_text(peek())));
    ++pos_;
  }
  std::string expect_name() {
    if (peek().type != T::Name) fail(peek().line, fmt::format("expected token 'name', got '{}'", tok_text(peek())));
    return next().text;
  }

  // Parses statements until a block tag whose name is in `stops` (left unread,
  // its name in stopped_at_) or the end.
  Body block(const std::vector<std::string>& stops) {
    Body body;
    for (;;) {
      const Tok& t = peek();
      if (t.type == T::Eof) return body;
      if (t.type == T::Data) {
        auto s = std::make_unique<Stmt>();
        s->kind = SK::Text;
        s->line = t.line;
        s->text = t.text;
        body.push_back(std::move(s));
        ++pos_;
      } else if (t.type == T::VarBegin) {
        ++pos_;
        auto s = std::make_unique<Stmt>();
        s->kind = SK::Output;
        s->line = t.line;
        s->expr = tuple_expr();
        expect(T::VarEnd);
        body.push_back(std::move(s));
      } else if (t.type == T::BlockBegin) {
        const Tok& name = peek(1);
        if (name.type != T::Name) fail(name.line, "tag name expected");
        if (std::find(stops.begin(), stops.end(), name.text) != stops.end()) {
          stopped_at_ = name.text;
          ++pos_;  // the caller reads the name
          return body;
        }
        pos_ += 2;
        body.push_back(statement(name));
      } else {
        fail(t.line, fmt::format("unexpected '{}'", tok_text(t)));
      }
    }
  }

  [[noreturn]] void unclosed(std::size_t line, const std::string& tag, const std::vector<std::string>& wanted) {
    std::string names;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (i) names += i + 1 == wanted.size() ? " or " : ", ";
      names += "'" + wanted[i] + "'";
    }
    fail(line, fmt::format("Unexpected end of template. Jinja was looking for the following tags: {}. The innermost "
                           "block that needs to be closed is '{}'.",
                           names, tag));
  }

  Body block_until(const std::string& tag, const std::vector<std::string>& stops) {
    Depth d(*this, peek().line);
    Body b = block(stops);
    if (peek().type == T::Eof) unclosed(peek().line, tag, stops);
    return b;
  }

  std::unique_ptr<Stmt> statement(const Tok& name) {
    auto s = std::make_unique<Stmt>();
    s->line = name.line;
    const std::string& n = name.text;
    if (n == "if") {
      s->kind = SK::If;
      s->conds.push_back(tuple_expr());
      expect(T::BlockEnd);
      for (;;) {
        s->bodies.push_back(block_until("if", {"elif", "else", "endif"}));
        const std::string which = next().text;
        if (which == "elif") {
          s->conds.push_back(tuple_expr());
          expect(T::BlockEnd);
          continue;
        }
        expect(T::BlockEnd);
        if (which == "else") {
          s->else_body = block_until("if", {"endif"});
          next();
          expect(T::BlockEnd);
        }
        break;
      }
    } else if (n == "for") {
      s->kind = SK::For;
      assign_targets(*s);
      if (std::find(s->targets.begin(), s->targets.end(), "loop") != s->targets.end())
        fail(s->line, "Can't assign to special loop variable in for-loop target");
      if (!is_name("in")) fail(peek().line, fmt::format("expected token 'in', got '{}'", tok_text(peek())));
      ++pos_;
      s->expr = tuple_expr(false);
      if (is_name("if")) {
        ++pos_;
        s->filter = tuple_expr(false);
      }
      if (is_name("recursive")) {
        ++pos_;
        s->recursive = true;
      }
      expect(T::BlockEnd);
      ++in_loop_;
      s->bodies.push_back(block_until("for", {"endfor", "else"}));
      --in_loop_;
      if (next().text == "else") {
        expect(T::BlockEnd);
        s->else_body = block_until("for", {"endfor"});
        next();
      }
      expect(T::BlockEnd);
    } else if (n == "set") {
      if (peek().type == T::Name && is_op(".", 1)) {
        s->targets.push_back(next().text);
        ++pos_;
        s->text = expect_name();
      } else {
        assign_targets(*s);
      }
      if (in_loop_ > 0 && s->text.empty() && std::find(s->targets.begin(), s->targets.end(), "loop") != s->targets.end())
        fail(s->line, "Can't assign to special loop variable in for-loop target");
      if (is_op("=")) {
        ++pos_;
        s->kind = SK::Set;
        s->expr = tuple_expr();
        expect(T::BlockEnd);
      } else {
        s->kind = SK::SetBlock;
        if (is_op("|")) {
          ++pos_;
          s->expr = filter_chain(s->line);
        }
        expect(T::BlockEnd);
        s->bodies.push_back(block_until("set", {"endset"}));
        next();
        expect(T::BlockEnd);
      }
    } else if (n == "macro") {
      s->kind = SK::Macro;
      s->text = param_name();
      params(*s);
      expect(T::BlockEnd);
      macros_.push_back(s.get());
      const std::size_t loops = std::exchange(in_loop_, 0);  // a macro body is a scope of its own
      s->bodies.push_back(block_until("macro", {"endmacro"}));
      in_loop_ = loops;
      macros_.pop_back();
      declared_specials(*s);
      end_tag();
    } else if (n == "call") {
      s->kind = SK::CallBlock;
      if (is_op("(")) params(*s);
      s->expr = expression();
      if (s->expr->kind != EK::Call) fail(s->line, "expected call");
      expect(T::BlockEnd);
      macros_.push_back(s.get());
      s->bodies.push_back(block_until("call", {"endcall"}));
      macros_.pop_back();
      declared_specials(*s);
      end_tag();
    } else if (n == "filter") {
      s->kind = SK::FilterBlock;
      s->expr = filter_chain(s->line);
      expect(T::BlockEnd);
      s->bodies.push_back(block_until("filter", {"endfilter"}));
      end_tag();
    } else if (n == "with") {
      s->kind = SK::With;
      while (peek().type != T::BlockEnd) {
        if (!s->targets.empty()) expect_op(",");
        const std::size_t line = peek().line;
        s->targets.push_back(expect_name());
        if (is_constant_name(s->targets.back())) fail(line, "can't assign to 'const'");
        expect_op("=");
        s->conds.push_back(expression());
      }
      expect(T::BlockEnd);
      s->bodies.push_back(block_until("with", {"endwith"}));
      end_tag();
    } else if (n == "block") {
      s->kind = SK::Block;
      s->text = expect_name();
      s->scoped = is_name("scoped");
      if (s->scoped) ++pos_;
      s->required = is_name("required");
      if (s->required) ++pos_;
      if (is_op("-"))
        fail(peek().line, "Block names in Jinja have to be valid Python identifiers and may not contain hyphens, use an "
                          "underscore instead.");
      expect(T::BlockEnd);
      if (!blocks_.emplace(s->text, s.get()).second) fail(s->line, fmt::format("block '{}' defined twice", s->text));
      s->bodies.push_back(block_until("block", {"endblock"}));
      next();
      if (s->required) {
        // Only white space and comments: the body is to come from a child template.
        for (const auto& b : s->bodies[0])
          if (b->kind != SK::Text || !std::all_of(b->text.begin(), b->text.end(), is_ws))
            fail(peek().line, "Required blocks can only contain comments or whitespace");
      }
      if (is_name(s->text.c_str())) ++pos_;
      expect(T::BlockEnd);
    } else {
      fail(name.line, fmt::format("Encountered unknown tag '{}'.", n));
    }
    return s;
  }

  // f | g(1) | h after a filter block's or block set's `|`: the filters
  // applied to the Slot the body fills.
  ExprPtr filter_chain(std::size_t line) {
    ExprPtr chain = make(EK::Slot, line);
    std::size_t links = 0;
    for (bool first = true; first || is_op("|"); first = false) {
      if (!first) ++pos_;
      chain_link(links, line);
      chain = filter_call(std::move(chain), peek().line);
    }
    return chain;
  }

  void end_tag() {
    next();
    expect(T::BlockEnd);
  }

  // A parameter named varargs or kwargs is an ordinary parameter: the body
  // reading that name reads the parameter, so nothing extra is caught under
  // it. A declared `caller` the body reads takes the call block's body, so
  // it needs a default for plain calls.
  static void declared_specials(Stmt& s) {
    for (std::size_t i = 0; i < s.targets.size(); ++i) {
      const std::string& t = s.targets[i];
      if (t == "varargs") s.varargs = false;
      if (t == "kwargs") s.kwargs = false;
      if (t == "caller" && s.caller && !s.conds[i])
        fail(s.line, "When defining macros or call blocks the special \"caller\" argument must be omitted or be given a default.");
    }
  }

  static bool is_constant_name(const std::string& n) {
    return n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None";
  }
  // A macro's or parameter's name: the words for constants are no names.
  std::string param_name() {
    const std::size_t line = peek().line;
    std::string n = expect_name();
    if (is_constant_name(n)) fail(line, "can't assign to 'name'");
    return n;
  }
  // What a for or set assigns: `a`, `a, b`, or with parentheses nested
  // tuples such as `(a, (b, c))` and `(a,)`. The names go to s.targets; a
  // shape other than plain names also to s.pattern.
  void assign_targets(Stmt& s) {
    const std::size_t line = peek().line;
    auto top = make(EK::Tuple, line);
    bool nested = false;
    for (;;) {
      top->args.push_back(target_item(nested));
      if (!is_op(",")) break;
      ++pos_;
    }
    flatten_targets(*top, s.targets);
    const bool tuple = top->args.size() > 1 || nested;
    if (std::any_of(s.targets.begin(), s.targets.end(), is_constant_name))
      fail(line, tuple ? "can't assign to 'tuple'" : "can't assign to 'const'");
    if (nested) s.pattern = top->args.size() == 1 ? std::move(top->args[0]) : std::move(top);
  }
  // A name, or a parenthesised tuple of targets: `(a)` is `a`, `(a,)` a tuple.
  ExprPtr target_item(bool& nested) {
    Depth d(*this, peek().line);
    if (!is_op("(")) {
      auto n = make(EK::Name, peek().line);
      n->name = expect_name();
      return n;
    }
    auto t = make(EK::Tuple, next().line);
    bool comma = false;
    while (!is_op(")")) {
      t->args.push_back(target_item(nested));
      if (!is_op(",")) break;
      ++pos_;
      comma = true;
    }
    expect_op(")");
    if (t->args.size() == 1 && !comma) return std::move(t->args[0]);
    nested = true;
    return t;
  }
  static void flatten_targets(const Expr& e, std::vector<std::string>& out) {
    if (e.kind == EK::Name) {
      out.push_back(e.name);
      return;
    }
    for (const auto& a : e.args) flatten_targets(*a, out);
  }

  // (a, b=1, ...) of a macro or a call block.
  void params(Stmt& s) {
    expect_op("(");
    while (!is_op(")")) {
      if (!s.targets.empty()) expect_op(",");
      const std::size_t line = peek().line;
      s.targets.push_back(param_name());
      if (std::count(s.targets.begin(), s.targets.end(), s.targets.back()) > 1)
        fail(line, fmt::format("duplicate argument '{}' in function definition", s.targets.back()));
      if (is_op("=")) {
        ++pos_;
        s.conds.push_back(expression());
      } else {
        if (!s.conds.empty() && s.conds.back()) fail(line, "non-default argument follows default argument");
        s.conds.push_back(nullptr);
      }
    }
    ++pos_;
  }

  ExprPtr make(EK k, std::size_t line) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line;
    return e;
  }

  // An expression, or several separated by commas as a tuple.
  ExprPtr tuple_expr(bool with_cond = true) {
    const std::size_t line = peek().line;
    ExprPtr first = with_cond ? expression() : or_expr();
    if (!is_op(",")) return first;
    auto t = make(EK::Tuple, line);
    t->args.push_back(std::move(first));
    while (is_op(",")) {
      ++pos_;
      if (peek().type == T::VarEnd || peek().type == T::BlockEnd || is_op(")")) break;
      t->args.push_back(with_cond ? expression() : or_expr());
    }
    return t;
  }

  ExprPtr expression() {
    Depth d(*this, peek().line);
    ExprPtr e = or_expr();
    std::size_t links = 0;
    while (is_name("if")) {
      const std::size_t line = next().line;
      chain_link(links, line);
      auto c = make(EK::Cond, line);
      c->args.push_back(or_expr());  // test
      c->args.push_back(std::move(e));
      if (is_name("else")) {
        ++pos_;
        c->args.push_back(expression());
      }
      e = std::move(c);
    }
    return e;
  }

  ExprPtr or_expr() {
    ExprPtr l = and_expr();
    std::size_t links = 0;
    while (is_name("or")) {
      chain_link(links, peek().line);
      auto e = make(EK::Or, next().line);
      e->args.push_back(std::move(l));
      e->args.push_back(and_expr());
      l = std::move(e);
    }
    return l;
  }
  ExprPtr and_expr() {
    ExprPtr l = not_expr();
    std::size_t links = 0;
    while (is_name("and")) {
      chain_link(links, peek().line);
      auto e = make(EK::And, next().line);
      e->args.push_back(std::move(l));
      e->args.push_back(not_expr());
      l = std::move(e);
    }
    return l;
  }
  ExprPtr not_expr() {
    if (is_name("not")) {
      Depth d(*this, peek().line);
      auto e = make(EK::Not, next().line);
      e->args.push_back(not_expr());
      return e;
    }
    return compare();
  }
  ExprPtr compare() {
    const std::size_t line = peek().line;
    ExprPtr first = math1();
    std::unique_ptr<Expr> c;
    for (;;) {
      std::string op;
      if (peek().type == T::Op &&
          (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == ">" ||
           peek().text == "<=" || peek().text == ">=")) {
        op = next().text;
      } else if (is_name("in")) {
        ++pos_;
        op = "in";
      } else if (is_name("not") && is_name("in", 1)) {
        pos_ += 2;
        op = "notin";
      } else {
        break;
      }
      if (!c) {
        c = make(EK::Compare, line);
        c->args.push_back(std::move(first));
      }
      c->ops.push_back(op);
      c->args.push_back(math1());
    }
    return c ? std::move(c) : std::move(first);
  }
  ExprPtr binary_chain(ExprPtr (Parser::*sub)(), std::initializer_list<const char*> ops) {
    ExprPtr l = (this->*sub)();
    std::size_t links = 0;
    for (;;) {
      const char* hit = nullptr;
      for (const char* op : ops)
        if (is_op(op)) hit = op;
      if (!hit) return l;
      chain_link(links, peek().line);
      auto e = make(EK::Binary, next().line);
      e->name = hit;
      e->args.push_back(std::move(l));
      e->args.push_back((this->*sub)());
      l = std::move(e);
    }
  }
  ExprPtr math1() { return binary_chain(&Parser::concat, {"+", "-"}); }
  ExprPtr concat() { return binary_chain(&Parser::math2, {"~"}); }
  ExprPtr math2() { return binary_chain(&Parser::power, {"*", "/", "//", "%"}); }
  ExprPtr power() { return binary_chain(&Parser::unary_filtered, {"**"}); }
  ExprPtr unary_filtered() { return unary(true); }

  ExprPtr unary(bool with_filter) {
    Depth d(*this, peek().line);
    ExprPtr e;
    if (is_op("-") || is_op("+")) {
      const bool neg = next().text == "-";
      e = make(neg ? EK::Neg : EK::Pos, peek().line);
      e->args.push_back(unary(false));
    } else {
      e = postfix(primary());
    }
    if (with_filter) e = filters_and_tests(std::move(e));
    return e;
  }

  // (positional, name=value, *args, **kwargs), in that order.
  void call_args(Expr& e) {
    const std::size_t line = peek().line;
    expect_op("(");
    auto ensure = [&](bool ok) {
      if (!ok) fail(line, "invalid syntax for function call expression");
    };
    for (bool comma = false; !is_op(")"); comma = true) {
      if (comma) {
        expect_op(",");
        if (is_op(")")) break;
      }
      if (is_op("*")) {
        ensure(!e.dyn_args && !e.dyn_kwargs);
        ++pos_;
        e.dyn_args = expression();
      } else if (is_op("**")) {
        ensure(!e.dyn_kwargs);
        ++pos_;
        e.dyn_kwargs = expression();
      } else if (peek().type == T::Name && is_op("=", 1)) {
        ensure(!e.dyn_kwargs);
        std::string k = next().text;
        for (const auto& kv : e.kwargs)
          if (kv.first == k) fail(line, fmt::format("keyword argument repeated: {}", k));
        ++pos_;
        e.kwargs.emplace_back(std::move(k), expression());
      } else {
        ensure(!e.dyn_args && !e.dyn_kwargs && e.kwargs.empty());
        e.args.push_back(expression());
      }
    }
    ++pos_;
  }

  // name[.name...][(args)] applied to `subject`.
  ExprPtr filter_call(ExprPtr subject, std::size_t line) {
    auto f = make(EK::Filter, line);
    f->name = expect_name();
    while (is_op(".")) {
      ++pos_;
      f->name += "." + expect_name();
    }
    f->args.push_back(std::move(subject));
    if (is_op("(")) call_args(*f);
    return f;
  }

  ExprPtr filters_and_tests(ExprPtr e) {
    std::size_t links = 0;
    for (;;) {
      if (is_op("|")) {
        chain_link(links, peek().line);
        const std::size_t line = next().line;
        e = filter_call(std::move(e), line);
      } else if (is_name("is")) {
        chain_link(links, peek().line);
        const std::size_t line = next().line;
        auto t = make(EK::Test, line);
        if (is_name("not")) {
          ++pos_;
          t->negated = true;
        }
        t->name = expect_name();
        while (is_op(".")) {
          ++pos_;
          t->name += "." + expect_name();
        }
        t->args.push_back(std::move(e));
        if (is_op("(")) {
          call_args(*t);
        } else {
          // One argument without parentheses: any primary but these three words.
          const Tok& n = peek();
          const bool starts_arg = n.type == T::Str || n.type == T::Int || n.type == T::Float ||
                                  (n.type == T::Name && n.text != "else" && n.text != "or" && n.text != "and") ||
                                  is_op("[") || is_op("{");
          if (starts_arg) {
            if (is_name("is")) fail(n.line, "You cannot chain multiple tests with is");
            t->args.push_back(postfix(primary()));
          }
        }
        e = std::move(t);
      } else if (is_op("(")) {
        chain_link(links, peek().line);
        auto c = make(EK::Call, peek().line);
        call_args(*c);
        c->args.insert(c->args.begin(), std::move(e));
        e = std::move(c);
      } else {
        return e;
      }
    }
  }

  ExprPtr primary() {
    const Tok& t = peek();
    const std::size_t line = t.line;
    if (t.type == T::Name) {
      ++pos_;
      if (t.text == "true" || t.text == "True") return constant(Json(true), line);
      if (t.text == "false" || t.text == "False") return constant(Json(false), line);
      if (t.text == "none" || t.text == "None") return constant(Json(nullptr), line);
      if (!macros_.empty()) {
        if (t.text == "varargs") macros_.back()->varargs = true;
        if (t.text == "kwargs") macros_.back()->kwargs = true;
        if (t.text == "caller") macros_.back()->caller = true;
      }
      auto e = make(EK::Name, line);
      e->name = t.text;
      return e;
    }
    if (t.type == T::Str) {
      std::string s;
      while (peek().type == T::Str) s += next().text;
      return constant(Json(std::move(s)), line);
    }
    if (t.type == T::Int) {
      ++pos_;
      return constant(Json(t.i), line);
    }
    if (t.type == T::Float) {
      ++pos_;
      return constant(Json(t.f), line);
    }
    if (is_op("(")) {
      ++pos_;
      if (is_op(")")) {
        ++pos_;
        return make(EK::Tuple, line);
      }
      ExprPtr inner = tuple_expr();
      expect_op(")");
      return inner;
    }
    if (is_op("[")) {
      ++pos_;
      auto e = make(EK::List, line);
      while (!is_op("]")) {
        if (!e->args.empty()) expect_op(",");
        if (is_op("]")) break;
        e->args.push_back(expression());
      }
      ++pos_;
      return e;
    }
    if (is_op("{")) {
      ++pos_;
      auto e = make(EK::Dict, line);
      while (!is_op("}")) {
        if (!e->args.empty()) expect_op(",");
        if (is_op("}")) break;
        e->args.push_back(expression());
        expect_op(":");
        e->args.push_back(expression());
      }
      ++pos_;
      return e;
    }
    fail(line, fmt::format("unexpected '{}'", tok_text(t)));
  }

  ExprPtr constant(Json v, std::size_t line) {
    auto e = make(EK::Const, line);
    e->value = std::make_shared<const Json>(std::move(v));
    return e;
  }

  ExprPtr postfix(ExprPtr e) {
    std::size_t links = 0;
    for (;;) {
      if (is_op(".") || is_op("[") || is_op("(")) chain_link(links, peek().line);
      if (is_op(".")) {
        const std::size_t line = next().line;
        if (peek().type == T::Int) {
          auto g = make(EK::GetItem, line);
          g->args.push_back(std::move(e));
          g->args.push_back(constant(Json(next().i), line));
          e = std::move(g);
          continue;
        }
        auto g = make(EK::GetAttr, line);
        g->name = expect_name();
        g->args.push_back(std::move(e));
        e = std::move(g);
      } else if (is_op("[")) {
        const std::size_t line = next().line;
        // [a], [a:b], [a:b:c], with parts optional for slices
        std::vector<ExprPtr> parts(1);
        bool slice = false;
        while (!is_op("]")) {
          if (is_op(":")) {
            ++pos_;
            slice = true;
            parts.emplace_back();
            continue;
          }
          if (parts.back()) fail(peek().line, fmt::format("expected token ']', got '{}'", tok_text(peek())));
          parts.back() = expression();
        }
        ++pos_;
        if (!slice) {
          if (!parts[0]) fail(line, "expected an expression");
          auto g = make(EK::GetItem, line);
          g->args.push_back(std::move(e));
          g->args.push_back(std::move(parts[0]));
          e = std::move(g);
        } else {
          if (parts.size() > 3) fail(line, "too many slice parts");
          auto g = make(EK::Slice, line);
          g->args.push_back(std::move(e));
          parts.resize(3);
          for (auto& p : parts) g->args.push_back(p ? std::move(p) : constant(Json(nullptr), line));
          e = std::move(g);
        }
      } else if (is_op("(")) {
        auto c = make(EK::Call, peek().line);
        auto callee = std::move(e);
        call_args(*c);
        c->args.insert(c->args.begin(), std::move(callee));
        e = std::move(c);
      } else {
        return e;
      }
    }
  }

  std::vector<Tok> toks_;
  const Limits& limits_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string stopped_at_;
  std::vector<Stmt*> macros_;  // the macro and call bodies being parsed
  std::size_t in_loop_ = 0;    // for bodies around the statement being parsed

 public:
  std::unordered_map<std::string, const Stmt*> blocks_;  // every block statement by name
};

}  // namespace

struct Template::Compiled {
  std::string name;
  Limits limits;
  Body body;
  std::unordered_map<std::string, const Stmt*> blocks;  // what `self.name()` renders
};

Template Template::compile(std::string_view source, std::string name, Limits limits) {
  // Every line break becomes "\n" and one final line break goes, as Jinja2's
  // lexer does by default.
  std::string src;
  src.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      src.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      src.push_back(source[i]);
    }
  }
  if (!src.empty() && src.back() == '\n') src.pop_back();
  auto c = std::make_shared<Compiled>();
  c->name = std::move(name);
  c->limits = limits;
  try {
    Parser parser(Lexer(std::move(src)).run(), c->limits);
    c->body = parser.parse();
    c->blocks = std::move(parser.blocks_);
  } catch (const Fail& f) {
    throw TemplateError(f.message, c->name, f.line);
  }
  Template t;
  t.compiled_ = std::move(c);
  return t;
}

}  // namespace qv::tmpl

#include "template/render.inc"
