// Checkpoint states stored as what changed since the thread's previous
// checkpoint. A state is MessagePack; when its outermost value is a map or an
// array, each entry of it is kept whole or taken over from the previous
// state, and an entry holding an array that only grew keeps the elements it
// had. Anything else is stored whole. Reading applies the changes in put
// order, so every read still yields whole states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::graph::delta {

// A byte range of a state.
struct Span {
  std::size_t off = 0;
  std::size_t len = 0;
};

// One entry of the outermost map (key and value) or array (value alone).
struct Piece {
  Span key;    // empty for an array entry
  Span value;  // the whole value, header included
  // When the value is an array: its elements.
  bool is_array = false;
  std::vector<Span> elems;
};

// A state with its outline. `map`/`array` only when the bytes split cleanly.
struct Shaped {
  std::string bytes;
  enum class Kind : std::uint8_t { Opaque, Map, Array } kind = Kind::Opaque;
  std::vector<Piece> pieces;
};

// The outline of `bytes` (taken over); Opaque when they are not one
// well-formed map or array.
Shaped shape(std::string bytes);

// The change from `base` to `next`, or nullopt when storing `next` whole is
// no larger. The result is checked: applying it to `base` gives `next` byte
// for byte.
std::optional<std::string> encode(const Shaped& base, const Shaped& next);

// `base` with `change` applied. Throws std::runtime_error on a change that
// does not fit its base.
Shaped apply(const Shaped& base, std::string_view change);

// End of the MessagePack value starting at `pos`; throws std::runtime_error
// on malformed or truncated input.
std::size_t skip_value(std::string_view bytes, std::size_t pos);

}  // namespace qv::graph::delta
