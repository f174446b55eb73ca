// Helpers on JSON values: structural equality, paths, number kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::json {

// Structural equality: same kind (null, boolean, number, string, array,
// object); an integer never equals a float (1 != 1.0); integers compare by
// value whatever their signedness; floats by ordinary floating-point
// equality (so NaN != NaN); arrays element by element; objects with the same
// keys and equal values under each.
bool equal(const nlohmann::json& a, const nlohmann::json& b);

// True for unsigned and signed integers (not floats).
inline bool is_integer(const nlohmann::json& v) { return v.is_number_integer(); }

// An integer value in the canonical kind: unsigned when >= 0, signed when
// negative (the kinds a parse produces).
inline nlohmann::json integer(std::int64_t v) {
  if (v >= 0) return nlohmann::json(static_cast<std::uint64_t>(v));
  return nlohmann::json(v);
}
inline nlohmann::json integer(std::uint64_t v) { return nlohmann::json(v); }

// Rewrites every non-negative signed integer inside `v` as unsigned, so that
// values built in code carry the same kinds as parsed ones.
void canonicalize_integers(nlohmann::json& v);

// Empties `v` leaves first. The library's own destructor moves the children
// of every container onto a heap stack before freeing them, which for a wide
// tree (a list of many small objects) costs nearly as much as building it.
// Leaves `v` an empty container (or the scalar it was).
void dispose(nlohmann::json& v) noexcept;

// Resolves a slash-separated path: "" and "/" select the root; one leading
// "/" is optional ("a/b" == "/a/b"); tokens split at every "/" (empty tokens
// kept), "~1" then "~0" unescaped. On an object a token selects the member of
// exactly that key; on an array it must be decimal digits with an optional
// leading '+', below 2^64 (leading zeros allowed), and within bounds; on a
// scalar nothing resolves. Returns nullptr when the path leads nowhere.
const nlohmann::json* pointer_get(const nlohmann::json& root, std::string_view path);
// The unescaped tokens pointer_get applies for `path`, in order; none for
// the whole value ("" and "/").
std::vector<std::string> pointer_tokens(std::string_view path);

}  // namespace qv::json
