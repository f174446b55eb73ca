// The JSON facility's one error type and the standard message texts of the
// record readers ("missing field `x`", "invalid type: ..., expected ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::json {

class JsonError : public std::exception {
 public:
  enum class Category : std::uint8_t {
    Syntax,  // the text is not well-formed JSON
    Data,    // well-formed, but not the shape the reader wanted
    Eof,     // the text ended early
  };

  // A message without a position yet. Readers attach one when the error
  // passes the point where they know it (line 0 means "no position").
  static JsonError custom(std::string message) {
    return JsonError(std::move(message), Category::Data, 0, 0);
  }
  JsonError(std::string message, Category category, std::size_t line, std::size_t column);

  // The message alone, without the position suffix.
  const std::string& message() const noexcept { return message_; }
  Category category() const noexcept { return category_; }
  bool has_position() const noexcept { return line_ != 0; }
  // 1-based line; column counts bytes from the start of the line (1-based,
  // 0 when the error lies before the first byte of the line).
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  // message + " at line L column C" when a position is known, else message.
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // A copy with the given position; unchanged when it already has one.
  JsonError with_position(std::size_t line, std::size_t column) const;
  // A copy with the position removed (errors of re-read buffered content).
  JsonError without_position() const;

 private:
  std::string message_;
  Category category_;
  std::size_t line_;
  std::size_t column_;
  std::string display_;
};

// How the readers describe a value they did not expect, as used inside
// "invalid type: {}, expected {}": `string "abc"` (quoted and escaped),
// "integer `5`", "integer `-5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& value);
std::string describe_string(std::string_view text);    // string "..."
std::string describe_unsigned(std::uint64_t v);        // integer `5`
std::string describe_signed(std::int64_t v);           // integer `-5`
std::string describe_float(double v);                  // floating point `1.5`
std::string describe_bool(bool v);                     // boolean `true`

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Standard reader errors, all without a position (JsonError::custom).
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
JsonError invalid_type(std::string_view unexpected, std::string_view expected);
// Describes `found` with describe_unexpected.
JsonError invalid_type_of(const nlohmann::json& found, std::string_view expected);
JsonError invalid_value(std::string_view unexpected, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `v`, expected <one_of(names)>" or, with no names,
// "unknown variant `v`, there are no variants".
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> names);
JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> names);
// "unknown field `f`, expected <one_of(names)>" or "..., there are no fields".
JsonError unknown_field(std::string_view field, std::span<const std::string_view> names);
JsonError unknown_field(std::string_view field, std::initializer_list<std::string_view> names);

}  // namespace qv::json
