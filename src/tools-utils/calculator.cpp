#include "tools-utils/calculator.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"

namespace qv::tools {

namespace {

using Int = std::int64_t;
using Tuple = std::vector<CalcValue>;

[[noreturn]] void fail(std::string message) { throw CalcError{std::move(message)}; }

const char* kind_name(const CalcValue& v) {
  switch (v.value.index()) {
    case 0: return "empty";
    case 1: return "string";
    case 2: return "float";
    case 3: return "integer";
    case 4: return "boolean";
    default: return "tuple";
  }
}

const Int* as_int(const CalcValue& v) { return std::get_if<Int>(&v.value); }

std::optional<double> as_number(const CalcValue& v) {
  if (const auto* i = std::get_if<Int>(&v.value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v.value)) return *d;
  return std::nullopt;
}

double number_or_fail(const CalcValue& v, std::string_view what) {
  auto n = as_number(v);
  if (!n) fail(fmt::format("{} expects a number, got {}", what, kind_name(v)));
  return *n;
}

void no_overflow(bool overflow) {
  if (overflow) fail("integer overflow");
}

Int int_pow(Int base, Int exp) {
  Int result = 1;
  while (exp > 0) {
    if (exp & 1) no_overflow(__builtin_mul_overflow(result, base, &result));
    exp >>= 1;
    if (exp > 0) no_overflow(__builtin_mul_overflow(base, base, &base));
  }
  return result;
}

CalcValue arithmetic(char op, const CalcValue& a, const CalcValue& b) {
  if (op == '+') {
    const auto* sa = std::get_if<std::string>(&a.value);
    const auto* sb = std::get_if<std::string>(&b.value);
    if (sa && sb) return {*sa + *sb};
  }
  const Int* ia = as_int(a);
  const Int* ib = as_int(b);
  if (ia && ib) {
    Int r = 0;
    switch (op) {
      case '+': no_overflow(__builtin_add_overflow(*ia, *ib, &r)); return {r};
      case '-': no_overflow(__builtin_sub_overflow(*ia, *ib, &r)); return {r};
      case '*': no_overflow(__builtin_mul_overflow(*ia, *ib, &r)); return {r};
      case '/':
      case '%':
        if (*ib == 0) fail(op == '/' ? "division by zero" : "remainder by zero");
        if (*ia == std::numeric_limits<Int>::min() && *ib == -1) fail("integer overflow");
        return {op == '/' ? *ia / *ib : *ia % *ib};
      case '^':
        if (*ib >= 0) return {int_pow(*ia, *ib)};
        return {std::pow(static_cast<double>(*ia), static_cast<double>(*ib))};
    }
  }
  auto na = as_number(a);
  auto nb = as_number(b);
  if (!na || !nb) fail(fmt::format("operator {} cannot combine {} and {}", op, kind_name(a), kind_name(b)));
  switch (op) {
    case '+': return {*na + *nb};
    case '-': return {*na - *nb};
    case '*': return {*na * *nb};
    case '/': return {*na / *nb};
    case '%': return {std::fmod(*na, *nb)};
    default: return {std::pow(*na, *nb)};
  }
}

bool equal(const CalcValue& a, const CalcValue& b) {
  if (a.value.index() == b.value.index()) {
    if (const auto* ta = std::get_if<Tuple>(&a.value)) {
      const auto& tb = std::get<Tuple>(b.value);
      if (ta->size() != tb.size()) return false;
      for (std::size_t i = 0; i < ta->size(); ++i)
        if (!equal((*ta)[i], tb[i])) return false;
      return true;
    }
    if (const auto* sa = std::get_if<std::string>(&a.value)) return *sa == std::get<std::string>(b.value);
    if (const auto* ba = std::get_if<bool>(&a.value)) return *ba == std::get<bool>(b.value);
    if (const auto* ia = as_int(a)) return *ia == std::get<Int>(b.value);
    if (const auto* da = std::get_if<double>(&a.value)) return *da == std::get<double>(b.value);
    return true;  // both empty
  }
  auto na = as_number(a);
  auto nb = as_number(b);
  return na && nb && *na == *nb;
}

bool bool_or_fail(const CalcValue& v, std::string_view op) {
  const bool* b = std::get_if<bool>(&v.value);
  if (!b) fail(fmt::format("operator {} expects booleans, got {}", op, kind_name(v)));
  return *b;
}

double float_fn(std::string_view name, double x) {
  if (name == "sqrt") return std::sqrt(x);
  if (name == "sin") return std::sin(x);
  if (name == "cos") return std::cos(x);
  if (name == "tan") return std::tan(x);
  if (name == "asin") return std::asin(x);
  if (name == "acos") return std::acos(x);
  if (name == "atan") return std::atan(x);
  if (name == "ln") return std::log(x);
  if (name == "log2") return std::log2(x);
  if (name == "log10") return std::log10(x);
  if (name == "exp") return std::exp(x);
  if (name == "floor") return std::floor(x);
  if (name == "ceil") return std::ceil(x);
  if (name == "round") return std::round(x);
  fail(fmt::format("unknown function `math::{}`", name));
}

CalcValue call_function(std::string_view name, const Tuple& args) {
  auto arity = [&](std::size_t n) {
    if (args.size() != n) fail(fmt::format("`{}` takes {} argument(s), got {}", name, n, args.size()));
  };
  if (name == "min" || name == "max") {
    if (args.empty()) fail(fmt::format("`{}` needs at least one argument", name));
    CalcValue best = args[0];
    number_or_fail(best, name);
    for (std::size_t i = 1; i < args.size(); ++i) {
      const double x = number_or_fail(args[i], name);
      const double y = *as_number(best);
      if (name == "min" ? x < y : x > y) best = args[i];
    }
    return best;
  }
  if (name == "math::abs") {
    arity(1);
    if (const Int* i = as_int(args[0])) {
      if (*i == std::numeric_limits<Int>::min()) fail("integer overflow");
      return {*i < 0 ? -*i : *i};
    }
    return {std::fabs(number_or_fail(args[0], name))};
  }
  if (name == "math::pow" || name == "math::atan2" || name == "math::hypot") {
    arity(2);
    const double a = number_or_fail(args[0], name), b = number_or_fail(args[1], name);
    if (name == "math::pow") return {std::pow(a, b)};
    if (name == "math::atan2") return {std::atan2(a, b)};
    return {std::hypot(a, b)};
  }
  if (name.starts_with("math::")) {
    arity(1);
    return {float_fn(name.substr(6), number_or_fail(args[0], name))};
  }
  fail(fmt::format("unknown function `{}`", name));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  CalcValue parse_all() {
    skip();
    if (at_end()) return {};
    CalcValue v = sequence();
    skip();
    if (!at_end()) fail(fmt::format("unexpected `{}` at offset {}", s_[pos_], pos_));
    return v;
  }

 private:
  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kCalcMaxDepth) fail("expression nested too deeply");
    }
    ~Depth() { --d_; }
    int& d_;
  };

  bool at_end() const { return pos_ >= s_.size(); }
  void skip() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(std::string_view tok) {
    skip();
    if (s_.substr(pos_).starts_with(tok)) {
      pos_ += tok.size();
      return true;
    }
    return false;
  }
  // `tok` but not the start of a longer operator (`<` is not `<=`).
  bool eat_alone(char tok, std::string_view not_followed_by) {
    skip();
    if (at_end() || s_[pos_] != tok) return false;
    if (pos_ + 1 < s_.size() && not_followed_by.find(s_[pos_ + 1]) != std::string_view::npos) return false;
    ++pos_;
    return true;
  }

  // a, b, c  (a tuple when there is a comma)
  CalcValue sequence() {
    Depth d(depth_);
    CalcValue first = logic_or();
    if (!peek(',')) return first;
    Tuple items;
    items.push_back(std::move(first));
    while (eat(",")) items.push_back(logic_or());
    return {std::move(items)};
  }

  bool peek(char c) {
    skip();
    return !at_end() && s_[pos_] == c;
  }

  CalcValue logic_or() {
    CalcValue v = logic_and();
    while (eat("||")) {
      CalcValue r = logic_and();
      const bool a = bool_or_fail(v, "||");
      v = {bool_or_fail(r, "||") || a};
    }
    return v;
  }
  CalcValue logic_and() {
    CalcValue v = comparison();
    while (eat("&&")) {
      CalcValue r = comparison();
      const bool a = bool_or_fail(v, "&&");
      v = {bool_or_fail(r, "&&") && a};
    }
    return v;
  }
  CalcValue comparison() {
    CalcValue a = additive();
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (!eat(op)) continue;
      CalcValue b = additive();
      if (op == "==") return {equal(a, b)};
      if (op == "!=") return {!equal(a, b)};
      const double x = number_or_fail(a, op), y = number_or_fail(b, op);
      const Int* ia = as_int(a);
      const Int* ib = as_int(b);
      if (ia && ib) {
        if (op == "<") return {*ia < *ib};
        if (op == ">") return {*ia > *ib};
        if (op == "<=") return {*ia <= *ib};
        return {*ia >= *ib};
      }
      if (op == "<") return {x < y};
      if (op == ">") return {x > y};
      if (op == "<=") return {x <= y};
      return {x >= y};
    }
    return a;
  }
  CalcValue additive() {
    CalcValue v = multiplicative();
    for (;;) {
      if (eat("+")) v = arithmetic('+', v, multiplicative());
      else if (eat("-")) v = arithmetic('-', v, multiplicative());
      else return v;
    }
  }
  CalcValue multiplicative() {
    CalcValue v = unary();
    for (;;) {
      if (eat("*")) v = arithmetic('*', v, unary());
      else if (eat("/")) v = arithmetic('/', v, unary());
      else if (eat("%")) v = arithmetic('%', v, unary());
      else return v;
    }
  }
  CalcValue unary() {
    Depth d(depth_);
    if (eat("-")) {
      CalcValue v = unary();
      if (const Int* i = as_int(v)) {
        if (*i == std::numeric_limits<Int>::min()) fail("integer overflow");
        return {-*i};
      }
      return {-number_or_fail(v, "unary -")};
    }
    if (eat("+")) {
      CalcValue v = unary();
      number_or_fail(v, "unary +");
      return v;
    }
    if (eat_alone('!', "=")) return {!bool_or_fail(unary(), "!")};
    return power();
  }
  // Right-associative and tighter than a leading minus: -2^2 is -4.
  CalcValue power() {
    CalcValue base = primary();
    if (!eat("^")) return base;
    return arithmetic('^', base, unary());
  }

  CalcValue primary() {
    Depth d(depth_);
    skip();
    if (at_end()) fail("unexpected end of expression");
    const char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      if (eat(")")) return {};
      CalcValue v = sequence();
      if (!eat(")")) fail(fmt::format("expected `)` at offset {}", pos_));
      return v;
    }
    if (c == '"') return string_literal();
    if ((c >= '0' && c <= '9') || c == '.') return number();
    if (is_ident_start(c)) {
      std::string name = identifier();
      if (name == "true") return {true};
      if (name == "false") return {false};
      if (!eat("(")) fail(fmt::format("unknown variable `{}`", name));
      Tuple args;
      if (!eat(")")) {
        args.push_back(logic_or());
        while (eat(",")) args.push_back(logic_or());
        if (!eat(")")) fail(fmt::format("expected `)` at offset {}", pos_));
      }
      // A single tuple argument spreads: max((1, 2)) is max(1, 2).
      if (args.size() == 1)
        if (auto* t = std::get_if<Tuple>(&args[0].value)) {
          Tuple inner = std::move(*t);
          args = std::move(inner);
        }
      return call_function(name, args);
    }
    fail(fmt::format("unexpected `{}` at offset {}", c, pos_));
  }

  static bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

  std::string identifier() {
    std::string out;
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end() && is_ident(s_[pos_])) ++pos_;
      out.append(s_.substr(start, pos_ - start));
      if (s_.substr(pos_).starts_with("::") && pos_ + 2 < s_.size() && is_ident_start(s_[pos_ + 2])) {
        out += "::";
        pos_ += 2;
        continue;
      }
      return out;
    }
  }

  CalcValue number() {
    const std::size_t start = pos_;
    bool is_float = false;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (!at_end() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        is_float = true;
        pos_ = p;
        while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      }
    }
    const std::string text(s_.substr(start, pos_ - start));
    if (text == ".") fail(fmt::format("unexpected `.` at offset {}", start));
    if (is_float) return {std::strtod(text.c_str(), nullptr)};
    Int v = 0;
    for (char d : text) {
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d - '0', &v))
        fail(fmt::format("integer literal {} out of range", text));
    }
    return {v};
  }

  CalcValue string_literal() {
    ++pos_;  // opening quote
    std::string out;
    while (!at_end()) {
      const char c = s_[pos_++];
      if (c == '"') return {std::move(out)};
      if (c == '\\') {
        if (at_end()) break;
        const char e = s_[pos_++];
        if (e == 'n') out += '\n';
        else if (e == 't') out += '\t';
        else if (e == '"' || e == '\\') out += e;
        else fail(fmt::format("unknown escape `\\{}`", e));
        continue;
      }
      out += c;
    }
    fail("unterminated string");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

CalcValue evaluate_expression(std::string_view expression) { return Parser(expression).parse_all(); }

core::ToolSchema CalculatorTool::schema() const {
  core::Json params = {
      {"type", "object"},
      {"properties",
       {{"expression",
         {{"type", "string"},
          {"description", "Math expression to evaluate. Example: '2 + 2 * 3' or 'math::sqrt(144)'."}}}}},
      {"required", {"expression"}}};
  return {"calculator",
          "Evaluate a math expression. Supports arithmetic (+ - * / % ^), parentheses, and math functions like "
          "math::sqrt, math::sin, math::cos, math::ln. Returns the numeric result.",
          std::move(params)};
}

core::Json CalculatorTool::apply(const core::Json& arguments) const {
  const std::string* expr = string_member(arguments, "expression");
  if (!expr) throw qv::Error::invalid_input("calculator: missing `expression`");
  try {
    return core::Json{{"result", calc_value_to_json(evaluate_expression(*expr))}};
  } catch (const CalcError& e) {
    throw qv::Error::invalid_input(fmt::format("calculator: {}", e.message));
  }
}

asio::awaitable<core::Json> CalculatorTool::call(core::Json arguments) const { co_return apply(arguments); }

}  // namespace qv::tools
