#include "json/error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace qv::json {

namespace {

std::string render(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace

JsonError::JsonError(std::string message, Category category, std::size_t line, std::size_t column)
    : message_(std::move(message)),
      category_(category),
      line_(line),
      column_(column),
      display_(render(message_, line_, column_)) {}

JsonError JsonError::with_position(std::size_t line, std::size_t column) const {
  if (has_position()) return *this;
  return JsonError(message_, category_, line, column);
}

JsonError JsonError::without_position() const { return JsonError(message_, category_, 0, 0); }

std::string describe_string(std::string_view text) { return "string " + text::quoted(text); }

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_float(double v) {
  if (std::isnan(v)) return "floating point `NaN`";
  if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
  return fmt::format("floating point `{}`", format_f64(v));
}

std::string describe_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string describe_unexpected(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return describe_bool(value.get<bool>());
    case T::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
    case T::number_integer: return describe_signed(value.get<std::int64_t>());
    case T::number_float: return describe_float(value.get<double>());
    case T::string: return describe_string(value.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: return "null";
  }
  return "null";
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

JsonError missing_field(std::string_view field) {
  return JsonError::custom(fmt::format("missing field `{}`", field));
}

JsonError duplicate_field(std::string_view field) {
  return JsonError::custom(fmt::format("duplicate field `{}`", field));
}

JsonError invalid_type(std::string_view unexpected, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

JsonError invalid_type_of(const nlohmann::json& found, std::string_view expected) {
  return invalid_type(describe_unexpected(found), expected);
}

JsonError invalid_value(std::string_view unexpected, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return JsonError::custom(fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) {
    return JsonError::custom(fmt::format("unknown variant `{}`, there are no variants", variant));
  }
  return JsonError::custom(fmt::format("unknown variant `{}`, expected {}", variant, one_of(names)));
}

JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> names) {
  return unknown_variant(variant, std::span<const std::string_view>(names.begin(), names.size()));
}

JsonError unknown_field(std::string_view field, std::span<const std::string_view> names) {
  if (names.empty()) {
    return JsonError::custom(fmt::format("unknown field `{}`, there are no fields", field));
  }
  return JsonError::custom(fmt::format("unknown field `{}`, expected {}", field, one_of(names)));
}

JsonError unknown_field(std::string_view field, std::initializer_list<std::string_view> names) {
  return unknown_field(field, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace qv::json
