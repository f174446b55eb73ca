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

// A state stored as an outline whose values live apart, each written once:
// every entry of the outermost map or array names a list of stored values
// and how many of them it takes. An entry holding an array takes that many
// elements; any other entry takes the list's one value (count 1). A state
// that is no map or array is one entry holding its whole bytes. A small
// entry (kInline bytes at most) is kept in the outline itself instead: a
// count or a short list costs less there than a value of its own.
struct ListRef {
  std::int64_t list = 0;
  std::uint64_t count = 0;
  bool array = false;
  std::string inlined;  // the entry's whole value, when kept in the outline
};

inline constexpr std::size_t kInline = 64;

struct Outline {
  Shaped::Kind kind = Shaped::Kind::Opaque;
  std::vector<std::string> keys;  // MessagePack bytes of each key (map only)
  std::vector<ListRef> refs;
};

// 'S', then the outline.
std::string encode_outline(const Outline& outline);
// Throws std::runtime_error on bytes that are no outline.
Outline decode_outline(std::string_view bytes);
// The state's bytes from its outline and, for each entry, the values its list
// gives it (exactly `count` of them).
std::string assemble(const Outline& outline, const std::vector<std::vector<std::string_view>>& values);

// The outline of `next` and the values it needs written: an entry takes over
// the list of the entry of `prev` (with `prev_refs`) it has the key (map) or
// place (array) of when its value is the same or, for arrays, starts with
// all of the earlier one's elements; otherwise it gets a new list numbered
// from `next_list` on. `writes` gets (list, position, bytes) of what is new.
// The outline is checked: assembled, it gives `next` byte for byte, else the
// state is kept as one value.
struct ValueWrite {
  std::int64_t list = 0;
  std::uint64_t pos = 0;
  std::string_view bytes;
};
Outline outline(const Shaped* prev, const std::vector<ListRef>* prev_refs, const Shaped& next,
                std::int64_t& next_list, std::vector<ValueWrite>& writes);

// End of the MessagePack value starting at `pos`; throws std::runtime_error
// on malformed or truncated input.
std::size_t skip_value(std::string_view bytes, std::size_t pos);

}  // namespace qv::graph::delta
