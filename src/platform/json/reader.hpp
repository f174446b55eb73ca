// Strict JSON reading: the whole-value parser and a pull reader for typed
// records, over JSON text (errors carry " at line L column C") or over an
// already parsed value (errors carry no position).
//
// Reading a record takes a few lines per type:
//
//   Point read_point(json::Reader& r) {
//     Point p;
//     json::FieldSet f{"x", "y"};
//     r.record("struct Point", [&](json::MapAccess& m) {
//       while (auto key = m.next_key()) {
//         switch (f.claim(*key)) {          // throws duplicate field
//           case 0: p.x = r.i64(); break;
//           case 1: p.y = r.i64(); break;
//           default: r.skip();              // unknown keys are ignored
//         }
//       }
//       f.require(0); f.require(1);         // throws missing field
//     });
//     return p;
//   }
//
//   json::TextReader r(text);  Point p = read_point(r);  r.finish();
//
// Custom errors (JsonError::custom, the factories of error.hpp) thrown inside
// a callback receive the position the reader has reached when they leave the
// innermost record, map or sequence (after its closing bracket when the
// callback had consumed everything), the same rule for every record type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"

namespace qv::json {

using Value = nlohmann::json;

// Default nesting limit of arrays and objects: 127 levels are accepted, the
// 128th fails with "recursion limit exceeded".
inline constexpr unsigned kDefaultDepthLimit = 128;

struct ParseOptions {
  unsigned depth_limit = kDefaultDepthLimit;
  // Above zero: the values built may take about this many bytes at most;
  // beyond, the parse fails with "reply too large to decode" instead of
  // growing (a small text can describe many empty containers).
  std::size_t build_budget = 0;
  // A number too large for a double becomes a discarded value (no number)
  // instead of failing the parse, for documents whose unread parts must not
  // matter.
  bool discard_out_of_range = false;
};

// Parses one JSON value; white space (space, tab, line feed, carriage return)
// may surround it, anything else after it fails with "trailing characters".
// Integers without fraction or exponent become unsigned (>= 0) or signed
// (< 0) 64-bit numbers when they fit, every other number a double ("-0" is
// the double -0.0); a number too large for a double fails with "number out of
// range" (see ParseOptions). A key given twice keeps its last value. Throws
// JsonError.
Value parse(std::string_view text, ParseOptions options = {});

// Receives the parts of one value in text order, for callers that build
// values of their own kind without the tree in between. An object's members
// come as key() then the member's value, in text order (repeated keys
// included: the sink applies its own rule).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void unsigned_number(std::uint64_t u) = 0;  // integers >= 0
  virtual void signed_number(std::int64_t i) = 0;     // integers < 0
  virtual void float_number(double f) = 0;
  // With ParseOptions::discard_out_of_range, a number too large for a double.
  virtual void discarded() = 0;
  // The view is valid during the call only.
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;  // valid during the call only
  virtual void end_object() = 0;
};

// parse() with the value handed to `sink` instead of built: the same checks,
// limits and errors (a sink may have received part of a value when the
// parse fails).
void parse_into(std::string_view text, Sink& sink, ParseOptions options = {});

// The flat value's builder (json/doc_builder.hpp) fed by the same walker,
// without a call through the Sink interface per event.
class DocBuilder;
void read_doc(std::string_view text, DocBuilder& builder, ParseOptions options);

// Non-owning reference to a callable; the callable must outlive the call.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  FnRef() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef> &&
                                              std::is_invocable_r_v<R, F&, A...>>>
  FnRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  explicit operator bool() const noexcept { return call_ != nullptr; }
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_ = nullptr;
  R (*call_)(void*, A...) = nullptr;
};

// The kind of the next value, seen without consuming it.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid, End };

// The members of an object being read. After next_key() returns a key, read
// its value through the Reader (any read or skip); a value left unread is
// skipped by the next call.
class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next key, or nullopt at the end of the object. The view stays valid
  // until the next call.
  virtual std::optional<std::string_view> next_key() = 0;
};

// The elements of an array being read. After next() returns true, read the
// element through the Reader; an element left unread is skipped by the next
// call. Elements the callback leaves unvisited make the read fail (text:
// "trailing characters"; value: "invalid length N, expected fewer elements in
// array"; buffered content: "invalid length N, expected K elements in
// sequence").
class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  virtual bool next() = 0;
  // Elements taken so far.
  std::size_t count() const noexcept { return count_; }

 protected:
  std::size_t count_ = 0;
};

using MapFn = FnRef<void(MapAccess&)>;
using SeqFn = FnRef<void(SeqAccess&)>;

class Reader;
// Called with the variant's index and a reader over the rest of the tagged
// value (its other members, or for the array form its other elements).
using TaggedFn = FnRef<void(std::size_t variant, Reader& content)>;

// A sink that takes only the parts it uses: before each value (the whole
// value, a member's value after its key(), an element) want() is asked with
// the value's kind, and false skips that value unread as Reader::skip does
// (no events; inside it no depth limit and no number range check).
class PartSink : public Sink {
 public:
  virtual bool want(Kind next) = 0;
};

// parse_into for a sink that declines parts of the value.
void parse_parts(std::string_view text, PartSink& sink, ParseOptions options = {});

// A pull reader of one value at a time. Every read throws JsonError on
// failure; from text the error carries a position.
class Reader {
 public:
  virtual ~Reader() = default;

  // Kind of the next value (after white space), without consuming it.
  virtual Kind peek() = 0;

  // Scalars. `expected` is the text after "expected" in invalid-type errors.
  virtual std::string string(std::string_view expected = "a string") = 0;
  virtual bool boolean(std::string_view expected = "a boolean") = 0;
  // Integers within [0, max]; other numbers fail with "invalid value:
  // integer `-1`, expected u32" (negative or too large) or "invalid type:
  // floating point `1.5`, expected u32".
  virtual std::uint64_t unsigned_int(std::uint64_t max, std::string_view expected) = 0;
  virtual std::int64_t signed_int(std::int64_t min, std::int64_t max, std::string_view expected) = 0;
  // Any number, as a double.
  virtual double f64(std::string_view expected = "f64") = 0;

  std::uint64_t u64(std::string_view expected = "u64") { return unsigned_int(UINT64_MAX, expected); }
  std::uint32_t u32(std::string_view expected = "u32") {
    return static_cast<std::uint32_t>(unsigned_int(UINT32_MAX, expected));
  }
  std::int64_t i64(std::string_view expected = "i64") { return signed_int(INT64_MIN, INT64_MAX, expected); }
  float f32(std::string_view expected = "f32") { return static_cast<float>(f64(expected)); }

  // Consumes a null and returns true when the next value is null (an absent
  // optional); otherwise consumes nothing and returns false.
  virtual bool take_null() = 0;
  // A string, or nullopt for null.
  std::optional<std::string> optional_string(std::string_view expected = "a string") {
    if (take_null()) return std::nullopt;
    return string(expected);
  }

  // Any JSON value (arrays and objects count against the depth limit; a key
  // given twice keeps its last value).
  virtual Value value() = 0;
  // Reads and discards one value.
  virtual void skip() = 0;

  // A record: an object read through `by_name`, or, when `by_position` is
  // given, an array read through it. Anything else fails with "invalid type:
  // {}, expected <expected>".
  virtual void record(std::string_view expected, MapFn by_name, SeqFn by_position = {}) = 0;
  // An object only (a map of keys to values).
  virtual void map(std::string_view expected, MapFn body) = 0;
  // An array only.
  virtual void seq(std::string_view expected, SeqFn body) = 0;

  // An enumeration of unit variants, written as the variant's name: returns
  // the index of the name in `names`; another name fails with "unknown
  // variant `x`, expected ...". Also accepted: an object whose single key is
  // the name and whose value is null. From text a number, boolean, array or
  // null fails with "expected value"; from a value it fails with "invalid
  // type: {}, expected string or map".
  virtual std::size_t variant(std::span<const std::string_view> names) = 0;
  std::size_t variant(std::initializer_list<std::string_view> names) {
    return variant(std::span<const std::string_view>(names.begin(), names.size()));
  }

  // An internally tagged union: an object holding the key `tag` anywhere
  // (a second one fails with "duplicate field `tag`", none with "missing field
  // `tag`"), whose string value names the variant ("unknown variant ...");
  // or an array whose first element is the tag (an empty array fails with
  // "invalid length 0, expected <expected>"). Any other value fails with
  // "invalid type: {}, expected <expected>". The rest of the value is buffered
  // (repeated keys kept) and handed to `body` as a reader, whose errors carry
  // no position of their own: they receive the position of the enclosing
  // record or sequence. Returns the variant index.
  virtual std::size_t tagged(std::string_view tag, std::span<const std::string_view> names,
                             std::string_view expected, TaggedFn body) = 0;
  std::size_t tagged(std::string_view tag, std::initializer_list<std::string_view> names,
                     std::string_view expected, TaggedFn body) {
    return tagged(tag, std::span<const std::string_view>(names.begin(), names.size()), expected, body);
  }

  // Attaches the reader's current position (the last byte consumed) to an
  // error that has none; for text readers only, other readers return it as is.
  // Use it for a check on a value just read that belongs to that value
  // (an unknown name, a value out of range).
  virtual JsonError fix(JsonError error) const = 0;
};

// Reads JSON text. Positions are those of the byte the reader has reached:
// syntax errors point at the offending byte, type errors after the value.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text, unsigned depth_limit = kDefaultDepthLimit);
  ~TextReader() override;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Only white space may follow the value; else "trailing characters".
  void finish();
  // Byte offset of the next unread byte.
  std::size_t offset() const noexcept;

  Kind peek() override;
  std::string string(std::string_view expected = "a string") override;
  bool boolean(std::string_view expected = "a boolean") override;
  std::uint64_t unsigned_int(std::uint64_t max, std::string_view expected) override;
  std::int64_t signed_int(std::int64_t min, std::int64_t max, std::string_view expected) override;
  double f64(std::string_view expected = "f64") override;
  bool take_null() override;
  Value value() override;
  void skip() override;
  void record(std::string_view expected, MapFn by_name, SeqFn by_position = {}) override;
  void map(std::string_view expected, MapFn body) override;
  void seq(std::string_view expected, SeqFn body) override;
  std::size_t variant(std::span<const std::string_view> names) override;
  using Reader::variant;
  std::size_t tagged(std::string_view tag, std::span<const std::string_view> names,
                     std::string_view expected, TaggedFn body) override;
  using Reader::tagged;
  JsonError fix(JsonError error) const override;

  struct Impl;

 private:
  friend Value parse(std::string_view text, ParseOptions options);
  friend void parse_into(std::string_view text, Sink& sink, ParseOptions options);
  friend void parse_parts(std::string_view text, PartSink& sink, ParseOptions options);
  friend void read_doc(std::string_view text, DocBuilder& builder, ParseOptions options);
  std::unique_ptr<Impl> impl_;
};

// Reads a parsed value (borrowed; it must outlive the reader). Errors carry
// no position.
class ValueReader final : public Reader {
 public:
  explicit ValueReader(const Value& root);
  ~ValueReader() override;
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  Kind peek() override;
  std::string string(std::string_view expected = "a string") override;
  bool boolean(std::string_view expected = "a boolean") override;
  std::uint64_t unsigned_int(std::uint64_t max, std::string_view expected) override;
  std::int64_t signed_int(std::int64_t min, std::int64_t max, std::string_view expected) override;
  double f64(std::string_view expected = "f64") override;
  bool take_null() override;
  Value value() override;
  void skip() override;
  void record(std::string_view expected, MapFn by_name, SeqFn by_position = {}) override;
  void map(std::string_view expected, MapFn body) override;
  void seq(std::string_view expected, SeqFn body) override;
  std::size_t variant(std::span<const std::string_view> names) override;
  using Reader::variant;
  std::size_t tagged(std::string_view tag, std::span<const std::string_view> names,
                     std::string_view expected, TaggedFn body) override;
  using Reader::tagged;
  JsonError fix(JsonError error) const override { return error; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Bookkeeping of a record's known fields (at most 64). The names are viewed,
// not copied: pass literals or strings that outlive the set.
class FieldSet {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  FieldSet(std::initializer_list<std::string_view> names);

  // Index of `key` among the names, or npos for an unknown key; throws
  // "duplicate field `key`" when the field was claimed before.
  std::size_t claim(std::string_view key);
  bool seen(std::size_t index) const { return (seen_ >> index) & 1U; }
  // Throws "missing field `name`" when the field was not claimed.
  void require(std::size_t index) const;
  std::string_view name(std::size_t index) const { return names_[index]; }

 private:
  std::vector<std::string_view> names_;
  std::uint64_t seen_ = 0;
};

// Whether `text` nests arrays and objects deeper than `limit` (strings are
// skipped). A cheap pre-check before handing peer-controlled text to a
// recursive parser or writer.
bool nesting_exceeds(std::string_view text, std::size_t limit) noexcept;

}  // namespace qv::json
