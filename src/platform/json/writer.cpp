#include "json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json/escape.hpp"
#include "text/unicode.hpp"

namespace qv::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits of a finite, non-zero |v| with the decimal
// exponent such that v = 0.d1d2...dn * 10^(exp + n) ... returned as
// (digits, k) where v = digits * 10^k.
void shortest_digits(double v, std::string& digits, int& k) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // Form: d[.ddd]e[+-]xx
  const std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // mant = d.ddd (n digits) => value = digits * 10^(exp10 - (n - 1))
  k = exp10 - static_cast<int>(digits.size() - 1);
}

}  // namespace

std::string format_f64(double v) {
  std::string out;
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0.0) {
    out += "0.0";
    return out;
  }
  std::string digits;
  int k = 0;
  shortest_digits(v, digits, k);
  const int length = static_cast<int>(digits.size());
  const int kk = length + k;  // 10^(kk-1) <= v < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    append_i64(out, kk - 1);
  }
  return out;
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += format_f64(v);
}

void append_f32_positional(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits come from the scientific form ("d.ddde±x"); fixed
  // notation would print every digit of a large value's exact integer.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  // The value is 0.d1d2... * 10^(exp + 1): `point` digits before the point.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string f32_vector_text(std::span<const float> v) {
  std::string out;
  out.reserve(v.size() * 10 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    append_f32_positional(out, v[i]);
  }
  out.push_back(']');
  return out;
}

nlohmann::json f32_value(float v) { return f64_value(f32_widened(v)); }

nlohmann::json f64_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return nlohmann::json(v);
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending unescaped run
  while (i < text.size()) {
    // Eight plain ASCII bytes at a time: none is a quote, a backslash, a
    // control character or part of a multi-byte sequence.
    while (text.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (needs_escape8(w) || has_high8(w)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const text::Decoded d = text::decode_utf8(text, i);
      if (d.valid) {
        i += d.size;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += d.size;
      run = i;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default: break;
    }
    if (esc == nullptr && c >= 0x20) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (esc) {
      out += esc;
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

void append_compact(std::string& out, const nlohmann::json& root) {
  using T = nlohmann::json::value_t;
  // Iterative walk: deep values must not exhaust the stack.
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
    bool first;
  };
  // One stack per thread, kept between calls: callers write many small
  // values in a row.
  thread_local std::vector<Frame> frames;
  std::vector<Frame>& stack = frames;
  stack.clear();
  const nlohmann::json* cur = &root;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        case T::null:
        case T::discarded: out += "null"; break;
        case T::boolean: out += cur->get<bool>() ? "true" : "false"; break;
        case T::number_unsigned: append_u64(out, cur->get<std::uint64_t>()); break;
        case T::number_integer: append_i64(out, cur->get<std::int64_t>()); break;
        case T::number_float: append_f64(out, cur->get<double>()); break;
        case T::string: append_string(out, cur->get_ref<const std::string&>()); break;
        case T::binary: {
          // Not produced by our readers; written as an array of byte values.
          out.push_back('[');
          bool first = true;
          for (std::uint8_t b : cur->get_binary()) {
            if (!first) out.push_back(',');
            first = false;
            append_u64(out, b);
          }
          out.push_back(']');
          break;
        }
        case T::array:
          out.push_back('[');
          stack.push_back({cur, cur->cbegin(), true});
          break;
        case T::object:
          out.push_back('{');
          stack.push_back({cur, cur->cbegin(), true});
          break;
      }
      cur = nullptr;
    }
    if (stack.empty()) return;
    Frame& f = stack.back();
    const bool is_object = f.container->is_object();
    if (f.it == f.container->cend()) {
      out.push_back(is_object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (is_object) {
      append_string(out, f.it.key());
      out.push_back(':');
    }
    cur = &*f.it;
    ++f.it;
  }
}

std::string dump_compact(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// ---- Writer ----

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  assert(!first_.empty() && !after_key_);
  first_.pop_back();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  assert(!first_.empty() && !after_key_);
  first_.pop_back();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  assert(!first_.empty() && !after_key_);
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view v) {
  before_value();
  append_string(out_, v);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  append_u64(out_, v);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  append_i64(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::value(const nlohmann::json& v) {
  before_value();
  append_compact(out_, v);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

}  // namespace qv::json
