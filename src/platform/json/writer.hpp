// Compact JSON writing: no white space between tokens, object keys in the
// value's (sorted) order, minimal string escaping, and the one float form used
// everywhere: the shortest text that reads back to the same double, always
// with a fraction or an exponent (3.0, 0.1, 1e22, 1.5e-7, -0.0); NaN and
// infinities are written as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::json {

// The value as compact text.
std::string dump_compact(const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::json& value);

// A JSON string literal: quotation mark and backslash escaped, \b \t \n \f \r
// for those controls, \u00xx (lowercase hex) for the other controls below
// 0x20, everything else (solidus, DEL, non-ASCII) as is. Invalid UTF-8 bytes
// are written as U+FFFD.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// The float form above, without the null case (the caller checks finiteness).
std::string format_f64(double v);
void append_f64(std::string& out, double v);  // null when not finite

// A 32-bit float widened exactly to a double: 0.7f is 0.699999988079071.
inline double f32_widened(float v) { return static_cast<double>(v); }
// A JSON number holding the widened value, or null when not finite.
nlohmann::json f32_value(float v);
// A JSON number for a double, or null when not finite.
nlohmann::json f64_value(double v);

// The shortest decimal text that reads back as the same 32-bit float, in
// positional notation (no exponent, no fraction for a whole number): 1.0f is
// "1", 1e-7f is "0.0000001", -0.0f is "-0"; NaN, inf and -inf for the others.
void append_f32_positional(std::string& out, float v);
// "[c1,c2,...]" of such components: the vector text SQL and GraphQL peers read.
std::string f32_vector_text(std::span<const float> v);

// Writes JSON text by hand, for records whose key order is fixed:
//
//   std::string s; json::Writer w(s);
//   w.begin_object().key("role").string("user").key("content").begin_array();
//   ... w.end_array().end_object();
//
// Commas and colons are inserted automatically. Misuse (a key outside an
// object, unbalanced ends) is a programming error and is not checked beyond
// debug assertions.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool v);
  Writer& string(std::string_view v);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);  // null when not finite
  Writer& f32(float v) { return f64(f32_widened(v)); }
  // A whole value in compact form.
  Writer& value(const nlohmann::json& v);
  // Pre-formatted JSON text, inserted as one value.
  Writer& raw(std::string_view json_text);

  // Convenience: key + value.
  template <class T>
  Writer& field(std::string_view name, const T& v) {
    key(name);
    return put(v);
  }

  std::string& out() noexcept { return out_; }

 private:
  void before_value();
  Writer& put(std::string_view v) { return string(v); }
  Writer& put(const std::string& v) { return string(v); }
  Writer& put(const char* v) { return string(v); }
  Writer& put(bool v) { return boolean(v); }
  Writer& put(double v) { return f64(v); }
  Writer& put(float v) { return f32(v); }
  Writer& put(const nlohmann::json& v) { return value(v); }
  template <class T>
  std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, Writer&> put(T v) {
    if constexpr (std::is_signed_v<T>) return i64(v);
    else return u64(v);
  }

  std::string& out_;
  // One entry per open container: true until its first member is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace qv::json
