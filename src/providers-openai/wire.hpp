// Small helpers shared by the JSON service clients: reading replies by member
// path (a missing or mistyped member is simply absent) and writing option
// values the way every request body writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model.hpp"

namespace qv::providers {

using Json = nlohmann::json;

// The member `key` of `value` when `value` is an object holding it.
const Json* member(const Json& value, std::string_view key) noexcept;
const Json* member(const Json* value, std::string_view key) noexcept;

// The string at `value`, or none when absent or not a string.
const std::string* string_at(const Json* value) noexcept;
// The same, copied; empty when absent or not a string.
std::string string_or_empty(const Json* value);

// An object that is not empty.
bool nonempty_object(const Json* value) noexcept;

// A non-negative JSON integer kept to its low 32 bits; 0 for anything else
// (missing, negative, written with a fraction, another kind).
std::uint32_t count_u32(const Json* value) noexcept;
// A non-negative JSON integer, if the value is one.
std::optional<std::uint64_t> index_u64(const Json* value) noexcept;

// A 32-bit option widened exactly to a 64-bit JSON number; null when it is
// not finite.
Json widen(float value);

// Compact JSON text of a value; never throws (bad UTF-8 is replaced).
std::string compact(const Json& value);

// Parses one JSON document (white space around it allowed). None on failure;
// `error` then holds the parser's message when given.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// Parsed JSON, or null when the text is not one JSON document.
Json parse_or_null(std::string_view text);

// The numbers of a JSON array as 32-bit floats, in order; other elements are
// skipped.
std::vector<float> float_vector(const Json& array);

// A one-part text content list, or none when `text` is empty.
std::vector<core::ContentPart> text_content(std::string text);

// "data:{media};base64,{data}".
std::string data_url(const core::ImageSource::Base64& image);

// A short, key-free description of an error object a service sent inside an
// event stream: "{kind}: {message}" where the object has them, else its JSON.
std::string describe_service_error(const Json& error);

}  // namespace qv::providers
