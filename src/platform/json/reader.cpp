#include "json/reader.hpp"

#include "json/doc_builder.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <fmt/format.h>

#include "json/escape.hpp"
#include "text/unicode.hpp"

namespace qv::json {

namespace {

using Cat = JsonError::Category;

// Reader messages.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kTooLargeToBuild = "reply too large to decode";

// Rough heap cost of the values parse_value builds: a value slot, the
// container or string behind it, an object member's tree node and key.
constexpr std::size_t kValueCost = sizeof(nlohmann::json);
constexpr std::size_t kStringCost = 48;
constexpr std::size_t kContainerCost = 64;
constexpr std::size_t kMemberCost = 96;
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr std::string_view kVariantIdentifier = "variant identifier";

// Deep recursion in the value builder is bounded by the depth limit; a
// caller-supplied limit is capped so that it cannot exhaust the stack.
constexpr unsigned kMaxDepthLimit = 4096;

Cat category_of(std::string_view msg) {
  if (msg.rfind("EOF while", 0) == 0) return Cat::Eof;
  return Cat::Syntax;
}

// A parsed number before it is given to the caller.
struct Number {
  enum class K : std::uint8_t { U64, I64, F64 } k;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (k) {
      case K::U64: return describe_unsigned(u);
      case K::I64: return describe_signed(i);
      case K::F64: return describe_float(f);
    }
    return {};
  }
  nlohmann::json to_json() const {
    switch (k) {
      case K::U64: return nlohmann::json(u);
      case K::I64: return nlohmann::json(i);
      case K::F64: return nlohmann::json(f);
    }
    return nullptr;
  }
};

std::uint64_t number_as_unsigned(const Number& n, std::uint64_t max, std::string_view expected) {
  switch (n.k) {
    case Number::K::U64:
      if (n.u <= max) return n.u;
      throw invalid_value(describe_unsigned(n.u), expected);
    case Number::K::I64: throw invalid_value(describe_signed(n.i), expected);
    case Number::K::F64: throw invalid_type(describe_float(n.f), expected);
  }
  return 0;
}

std::int64_t number_as_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expected) {
  switch (n.k) {
    case Number::K::U64:
      if (n.u <= static_cast<std::uint64_t>(INT64_MAX) && static_cast<std::int64_t>(n.u) <= max) {
        return static_cast<std::int64_t>(n.u);
      }
      throw invalid_value(describe_unsigned(n.u), expected);
    case Number::K::I64:
      if (n.i >= min && n.i <= max) return n.i;
      throw invalid_value(describe_signed(n.i), expected);
    case Number::K::F64: throw invalid_type(describe_float(n.f), expected);
  }
  return 0;
}

double number_as_f64(const Number& n) {
  switch (n.k) {
    case Number::K::U64: return static_cast<double>(n.u);
    case Number::K::I64: return static_cast<double>(n.i);
    case Number::K::F64: return n.f;
  }
  return 0;
}

// Decimal text to double, correctly rounded; nullopt when it overflows.
std::optional<double> decimal_to_double(std::string_view tok) {
  double v = 0;
  const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (r.ec == std::errc()) return std::isinf(v) ? std::nullopt : std::optional<double>(v);
  // Out of range: tell overflow from underflow with strtod in the C locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(tok);
  errno = 0;
  const double d = strtod_l(copy.c_str(), nullptr, c_locale);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

// ---- Buffered content: a parsed value that keeps repeated keys ----

// A map member. Not a std::pair: a pair of a type still incomplete (the
// Content it sits in) is rejected by clang with libstdc++.
struct ContentMember;

struct Content {
  enum class K : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map } k = K::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> seq;
  std::vector<ContentMember> map;

  static Content from_number(const Number& n);
};

struct ContentMember {
  ContentMember(std::string key, Content value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  Content second;
};

Content Content::from_number(const Number& n) {
  Content c;
  switch (n.k) {
    case Number::K::U64: c.k = K::U64; c.u = n.u; break;
    case Number::K::I64: c.k = K::I64; c.i = n.i; break;
    case Number::K::F64: c.k = K::F64; c.f = n.f; break;
  }
  return c;
}

// ---- Access to tree nodes (parsed values and buffered content) ----

enum class NK : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };

struct JsonNodes {
  using Node = nlohmann::json;
  using MapIt = nlohmann::json::const_iterator;
  static NK kind(const Node& n) {
    using T = nlohmann::json::value_t;
    switch (n.type()) {
      case T::null:
      case T::discarded:
      case T::binary: return NK::Null;
      case T::boolean: return NK::Bool;
      case T::number_unsigned: return NK::U64;
      case T::number_integer: return n.get<std::int64_t>() >= 0 ? NK::U64 : NK::I64;
      case T::number_float: return NK::F64;
      case T::string: return NK::String;
      case T::array: return NK::Seq;
      case T::object: return NK::Map;
    }
    return NK::Null;
  }
  static bool boolean(const Node& n) { return n.get<bool>(); }
  static std::uint64_t u64(const Node& n) {
    return n.is_number_unsigned() ? n.get<std::uint64_t>() : static_cast<std::uint64_t>(n.get<std::int64_t>());
  }
  static std::int64_t i64(const Node& n) { return n.get<std::int64_t>(); }
  static double f64(const Node& n) { return n.get<double>(); }
  static const std::string& str(const Node& n) { return n.get_ref<const std::string&>(); }
  static std::size_t seq_size(const Node& n) { return n.size(); }
  static const Node& seq_at(const Node& n, std::size_t i) { return n[i]; }
  static MapIt map_begin(const Node& n) { return n.cbegin(); }
  static MapIt map_end(const Node& n) { return n.cend(); }
  static std::size_t map_size(const Node& n) { return n.size(); }
  static std::string_view key(const MapIt& it) { return it.key(); }
  static const Node& val(const MapIt& it) { return *it; }
  static std::string describe(const Node& n) { return describe_unexpected(n); }
  static nlohmann::json to_json(const Node& n) { return n; }
};

struct ContentNodes {
  using Node = Content;
  using MapIt = std::vector<ContentMember>::const_iterator;
  static NK kind(const Node& n) { return static_cast<NK>(n.k); }
  static bool boolean(const Node& n) { return n.b; }
  static std::uint64_t u64(const Node& n) { return n.u; }
  static std::int64_t i64(const Node& n) { return n.i; }
  static double f64(const Node& n) { return n.f; }
  static const std::string& str(const Node& n) { return n.s; }
  static std::size_t seq_size(const Node& n) { return n.seq.size(); }
  static const Node& seq_at(const Node& n, std::size_t i) { return n.seq[i]; }
  static MapIt map_begin(const Node& n) { return n.map.cbegin(); }
  static MapIt map_end(const Node& n) { return n.map.cend(); }
  static std::size_t map_size(const Node& n) { return n.map.size(); }
  static std::string_view key(const MapIt& it) { return it->first; }
  static const Node& val(const MapIt& it) { return it->second; }
  static std::string describe(const Node& n) {
    switch (n.k) {
      case Content::K::Null: return "null";
      case Content::K::Bool: return describe_bool(n.b);
      case Content::K::U64: return describe_unsigned(n.u);
      case Content::K::I64: return describe_signed(n.i);
      case Content::K::F64: return describe_float(n.f);
      case Content::K::String: return describe_string(n.s);
      case Content::K::Seq: return "sequence";
      case Content::K::Map: return "map";
    }
    return "null";
  }
  static nlohmann::json to_json(const Node& n) {
    switch (n.k) {
      case Content::K::Null: return nullptr;
      case Content::K::Bool: return n.b;
      case Content::K::U64: return n.u;
      case Content::K::I64: return n.i;
      case Content::K::F64: return n.f;
      case Content::K::String: return n.s;
      case Content::K::Seq: {
        nlohmann::json a = nlohmann::json::array();
        for (const Content& c : n.seq) a.push_back(to_json(c));
        return a;
      }
      case Content::K::Map: {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [k, v] : n.map) o[k] = to_json(v);
        return o;
      }
    }
    return nullptr;
  }
};

Kind public_kind(NK k) {
  switch (k) {
    case NK::Null: return Kind::Null;
    case NK::Bool: return Kind::Bool;
    case NK::U64:
    case NK::I64:
    case NK::F64: return Kind::Number;
    case NK::String: return Kind::String;
    case NK::Seq: return Kind::Array;
    case NK::Map: return Kind::Object;
  }
  return Kind::Invalid;
}

std::size_t lookup_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw unknown_variant(name, names);
}

// Reads a parsed value or buffered content. `content` selects the buffered
// content's conventions: variant indexes accepted as identifiers and the
// "K elements in sequence" length texts.
template <class Nodes>
class TreeReader final : public Reader {
  using Node = typename Nodes::Node;

 public:
  TreeReader(const Node& root, bool content, std::string_view skip_key = {}, std::size_t start = 0,
             bool view = false)
      : root_(&root), cur_(&root), content_(content), skip_key_(skip_key), start_(start), view_(view) {}

  Kind peek() override { return public_kind(Nodes::kind(*cur_)); }

  std::string string(std::string_view expected) override {
    const Node& n = take();
    if (Nodes::kind(n) != NK::String) throw invalid_type(Nodes::describe(n), expected);
    return Nodes::str(n);
  }

  bool boolean(std::string_view expected) override {
    const Node& n = take();
    if (Nodes::kind(n) != NK::Bool) throw invalid_type(Nodes::describe(n), expected);
    return Nodes::boolean(n);
  }

  std::uint64_t unsigned_int(std::uint64_t max, std::string_view expected) override {
    return number_as_unsigned(number(take(), expected), max, expected);
  }

  std::int64_t signed_int(std::int64_t min, std::int64_t max, std::string_view expected) override {
    return number_as_signed(number(take(), expected), min, max, expected);
  }

  double f64(std::string_view expected) override { return number_as_f64(number(take(), expected)); }

  bool take_null() override {
    if (Nodes::kind(*cur_) != NK::Null) return false;
    take();
    return true;
  }

  Value value() override {
    const Node& n = take();
    if (view_ && &n == root_) {
      Value v = Nodes::to_json(n);
      if (v.is_object() && !skip_key_.empty()) v.erase(std::string(skip_key_));
      if (v.is_array() && start_ > 0) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(start_));
      return v;
    }
    return Nodes::to_json(n);
  }

  void skip() override { take(); }

  void record(std::string_view expected, MapFn by_name, SeqFn by_position) override {
    const Node& n = take();
    const NK k = Nodes::kind(n);
    if (k == NK::Map) return visit_map(n, by_name);
    if (k == NK::Seq && by_position) return visit_seq(n, by_position);
    throw invalid_type(Nodes::describe(n), expected);
  }

  void map(std::string_view expected, MapFn body) override {
    const Node& n = take();
    if (Nodes::kind(n) != NK::Map) throw invalid_type(Nodes::describe(n), expected);
    visit_map(n, body);
  }

  void seq(std::string_view expected, SeqFn body) override {
    const Node& n = take();
    if (Nodes::kind(n) != NK::Seq) throw invalid_type(Nodes::describe(n), expected);
    visit_seq(n, body);
  }

  std::size_t variant(std::span<const std::string_view> names) override {
    const Node& n = take();
    const NK k = Nodes::kind(n);
    if (k == NK::String) return identifier(n, names);
    if (k == NK::Map) {
      if (map_count(n) != 1) throw invalid_value("map", "map with a single key");
      auto it = first_member(n);
      const std::size_t idx = lookup_variant(Nodes::key(it), names);
      const Node& v = Nodes::val(it);
      if (Nodes::kind(v) != NK::Null) throw invalid_type(Nodes::describe(v), "unit");
      return idx;
    }
    throw invalid_type(Nodes::describe(n), "string or map");
  }

  std::size_t tagged(std::string_view tag, std::span<const std::string_view> names, std::string_view expected,
                     TaggedFn body) override {
    const Node& n = take();
    const NK k = Nodes::kind(n);
    if (k == NK::Map) {
      std::optional<std::size_t> idx;
      for (auto it = Nodes::map_begin(n); it != Nodes::map_end(n); ++it) {
        if (skipped(n, Nodes::key(it))) continue;
        if (Nodes::key(it) != tag) continue;
        if (idx) throw duplicate_field(tag);
        idx = identifier(Nodes::val(it), names);
      }
      if (!idx) throw missing_field(tag);
      TreeReader rest(n, true, tag, 0, true);
      body(*idx, rest);
      return *idx;
    }
    if (k == NK::Seq) {
      const std::size_t first = &n == root_ && view_ ? start_ : 0;
      if (Nodes::seq_size(n) <= first) throw invalid_length(0, expected);
      const std::size_t idx = identifier(Nodes::seq_at(n, first), names);
      TreeReader rest(n, true, {}, first + 1, true);
      body(idx, rest);
      return idx;
    }
    throw invalid_type(Nodes::describe(n), expected);
  }

  JsonError fix(JsonError error) const override { return error; }

 private:
  const Node& take() {
    const Node* n = cur_;
    return *n;
  }

  Number number(const Node& n, std::string_view expected) const {
    Number num{};
    switch (Nodes::kind(n)) {
      case NK::U64: num.k = Number::K::U64; num.u = Nodes::u64(n); break;
      case NK::I64: num.k = Number::K::I64; num.i = Nodes::i64(n); break;
      case NK::F64: num.k = Number::K::F64; num.f = Nodes::f64(n); break;
      default: throw invalid_type(Nodes::describe(n), expected);
    }
    return num;
  }

  std::size_t identifier(const Node& n, std::span<const std::string_view> names) const {
    const NK k = Nodes::kind(n);
    if (k == NK::String) return lookup_variant(Nodes::str(n), names);
    if (content_ && k == NK::U64) {
      const std::uint64_t v = Nodes::u64(n);
      if (v < names.size()) return static_cast<std::size_t>(v);
      throw invalid_value(describe_unsigned(v), fmt::format("variant index 0 <= i < {}", names.size()));
    }
    throw invalid_type(Nodes::describe(n), kVariantIdentifier);
  }

  bool skipped(const Node& n, std::string_view key) const {
    return view_ && &n == root_ && !skip_key_.empty() && key == skip_key_;
  }

  std::size_t map_count(const Node& n) const {
    std::size_t c = 0;
    for (auto it = Nodes::map_begin(n); it != Nodes::map_end(n); ++it) {
      if (!skipped(n, Nodes::key(it))) ++c;
    }
    return c;
  }

  typename Nodes::MapIt first_member(const Node& n) const {
    auto it = Nodes::map_begin(n);
    while (it != Nodes::map_end(n) && skipped(n, Nodes::key(it))) ++it;
    return it;
  }

  class Members final : public MapAccess {
   public:
    Members(TreeReader& r, const Node& n) : r_(r), n_(n), it_(Nodes::map_begin(n)) {}
    std::optional<std::string_view> next_key() override {
      while (it_ != Nodes::map_end(n_) && r_.skipped(n_, Nodes::key(it_))) ++it_;
      if (it_ == Nodes::map_end(n_)) {
        r_.cur_ = &null_;
        return std::nullopt;
      }
      const std::string_view k = Nodes::key(it_);
      r_.cur_ = &Nodes::val(it_);
      ++it_;
      ++taken_;
      return k;
    }
    std::size_t taken() const { return taken_; }
    bool done() {
      while (it_ != Nodes::map_end(n_) && r_.skipped(n_, Nodes::key(it_))) ++it_;
      return it_ == Nodes::map_end(n_);
    }

   private:
    TreeReader& r_;
    const Node& n_;
    typename Nodes::MapIt it_;
    std::size_t taken_ = 0;
    static inline const Node null_{};
  };

  class Elements final : public SeqAccess {
   public:
    Elements(TreeReader& r, const Node& n, std::size_t start) : r_(r), n_(n), i_(start) {}
    bool next() override {
      if (i_ >= Nodes::seq_size(n_)) return false;
      r_.cur_ = &Nodes::seq_at(n_, i_);
      ++i_;
      ++count_;
      return true;
    }
    std::size_t remaining() const { return Nodes::seq_size(n_) - i_; }

   private:
    TreeReader& r_;
    const Node& n_;
    std::size_t i_;
  };

  void visit_map(const Node& n, MapFn body) {
    Members m(*this, n);
    if (body) {
      body(m);
    }
    if (!m.done()) {
      const std::size_t total = map_count(n);
      if (content_) throw invalid_length(total, fmt::format("{} elements in map", m.taken()));
      throw invalid_length(total, "fewer elements in map");
    }
  }

  void visit_seq(const Node& n, SeqFn body) {
    const std::size_t start = &n == root_ && view_ ? start_ : 0;
    Elements e(*this, n, start);
    if (body) body(e);
    if (e.remaining() != 0) {
      const std::size_t total = e.count() + e.remaining();
      if (content_) {
        throw invalid_length(total, e.count() == 1 ? std::string("1 element in sequence")
                                                   : fmt::format("{} elements in sequence", e.count()));
      }
      throw invalid_length(Nodes::seq_size(n) - start, "fewer elements in array");
    }
  }

  const Node* root_;
  const Node* cur_;
  bool content_;
  std::string_view skip_key_;
  std::size_t start_;
  bool view_;
};

// The kind of the value whose first byte is `c` (-1: the end), by table.
constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> t{};
  t.fill(Kind::Invalid);
  t['n'] = Kind::Null;
  t['t'] = t['f'] = Kind::Bool;
  t['"'] = Kind::String;
  t['['] = Kind::Array;
  t['{'] = Kind::Object;
  t['-'] = Kind::Number;
  for (int c = '0'; c <= '9'; ++c) t[c] = Kind::Number;
  return t;
}();

inline Kind kind_of(int c) { return c < 0 ? Kind::End : kKinds[static_cast<unsigned>(c) & 0xff]; }

}  // namespace

// ---- Text reader ----

struct TextReader::Impl {
  std::string_view s;
  std::size_t i = 0;
  unsigned remaining_depth;
  // A key was read and its colon and value are still ahead.
  bool pending_value = false;
  std::string key_buf;
  // Whole-value builds: a string with escapes decoded before it is placed,
  // and the elements of the arrays still open.
  std::string str_buf;
  std::vector<nlohmann::json> elements;

  // Whole-value parses only (see ParseOptions).
  std::size_t build_left = 0;  // 0: unbounded
  bool discard_out_of_range = false;

  Impl(std::string_view text, unsigned depth) : s(text), remaining_depth(std::min(depth, kMaxDepthLimit)) {}

  void apply(const ParseOptions& options) {
    build_left = options.build_budget;
    discard_out_of_range = options.discard_out_of_range;
  }

  void spend(std::size_t bytes) {
    if (build_left == 0) return;
    if (bytes >= build_left) throw error(kTooLargeToBuild);
    build_left -= bytes;
  }

  // -- positions --
  std::pair<std::size_t, std::size_t> position_of(std::size_t idx) const {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < idx; ++k) {
      if (s[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return {line, idx - start};
  }
  JsonError error(std::string_view msg) const {
    auto [l, c] = position_of(i);
    return JsonError(std::string(msg), category_of(msg), l, c);
  }
  JsonError peek_error(std::string_view msg) const {
    auto [l, c] = position_of(std::min(s.size(), i + 1));
    return JsonError(std::string(msg), category_of(msg), l, c);
  }
  JsonError fix(const JsonError& e) const {
    if (e.has_position()) return e;
    auto [l, c] = position_of(i);
    return e.with_position(l, c);
  }

  // -- bytes --
  bool at_end() const { return i >= s.size(); }
  int peek() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
  int next() { return i < s.size() ? static_cast<unsigned char>(s[i++]) : -1; }
  [[gnu::always_inline]] int ws() {
    // Mostly no white space or a single blank: tested before the loop.
    if (i + 1 < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c > ' ') return c;
      if (c == ' ') {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if (d > ' ') {
          ++i;
          return d;
        }
      }
    }
    while (i < s.size()) {
      const char c = s[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i;
      else break;
    }
    return peek();
  }

  // The colon between a key and its value.
  void value_prefix() {
    if (!pending_value) return;
    pending_value = false;
    const int c = ws();
    if (c == ':') {
      ++i;
      return;
    }
    if (c < 0) throw peek_error(kEofObject);
    throw peek_error(kExpectedColon);
  }

  void enter() {
    if (--remaining_depth == 0) {
      ++remaining_depth;
      throw peek_error(kRecursionLimit);
    }
  }
  void leave() { ++remaining_depth; }

  void ident(std::string_view rest) {
    for (char want : rest) {
      const int c = next();
      if (c < 0) throw error(kEofValue);
      if (c != static_cast<unsigned char>(want)) throw error(kExpectedIdent);
    }
  }

  // -- numbers --
  static bool digit(int c) { return c >= '0' && c <= '9'; }

  // The optional fraction and exponent after a number's integer digits;
  // true when there was either.
  bool fraction_and_exponent() {
    bool any_part = false;
    if (peek() == '.') {
      any_part = true;
      ++i;
      bool any = false;
      while (digit(peek())) {
        ++i;
        any = true;
      }
      if (!any) {
        if (at_end()) throw peek_error(kEofValue);
        throw peek_error(kInvalidNumber);
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      any_part = true;
      ++i;
      if (peek() == '+' || peek() == '-') ++i;
      const int c = next();
      if (c < 0) throw error(kEofValue);
      if (!digit(c)) throw error(kInvalidNumber);
      while (digit(peek())) ++i;
    }
    return any_part;
  }

  // After an optional '-' (already consumed when !positive).
  Number number(bool positive, std::size_t start) {
    const int first = next();
    if (first < 0) throw error(kEofValue);
    bool integral = true;
    bool overflow = false;
    std::uint64_t sig = 0;
    if (first == '0') {
      if (digit(peek())) throw peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      while (digit(peek())) {
        const std::uint64_t d = static_cast<std::uint64_t>(peek() - '0');
        if (!overflow && sig > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) sig = sig * 10 + d;
        ++i;
      }
    } else {
      throw error(kInvalidNumber);
    }
    if (fraction_and_exponent()) integral = false;
    Number n{};
    if (integral && !overflow) {
      if (positive) {
        n.k = Number::K::U64;
        n.u = sig;
        return n;
      }
      if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.k = Number::K::I64;
        n.i = static_cast<std::int64_t>(0 - sig);
        return n;
      }
      // "-0" and negatives beyond 64 bits become doubles.
    }
    const std::optional<double> d = decimal_to_double(s.substr(start, i - start));
    if (!d) throw error(kNumberOutOfRange);
    n.k = Number::K::F64;
    n.f = *d;
    return n;
  }

  // At '-' or a digit (not consumed).
  Number any_number() {
    const std::size_t start = i;
    if (peek() == '-') {
      ++i;
      return number(false, start);
    }
    return number(true, start);
  }

  // -- strings --
  static int hex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::uint32_t hex_escape() {
    if (s.size() - i < 4) {
      i = s.size();
      throw error(kEofString);
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]));
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i += 4;
    if (!ok) throw error(kInvalidEscape);
    return n;
  }

  int peek_or_eof() {
    const int c = peek();
    if (c < 0) throw error(kEofString);
    return c;
  }

  void escape(std::string& out) {
    const int c = next();
    if (c < 0) throw error(kEofString);
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: throw error(kInvalidEscape);
    }
    const std::uint32_t n1 = hex_escape();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(kLoneSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      text::append_utf8(out, n1);
      return;
    }
    if (peek_or_eof() != '\\') {
      ++i;
      throw error(kUnexpectedEndOfHex);
    }
    ++i;
    if (peek_or_eof() != 'u') {
      ++i;
      throw error(kUnexpectedEndOfHex);
    }
    ++i;
    const std::uint32_t n2 = hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(kLoneSurrogate);
    text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  // Moves past string bytes that need no attention, to the closing quote, a
  // backslash or a control character, eight bytes at a time while none is
  // near. True when the run held a byte >= 0x80 (UTF-8 to check).
  [[gnu::always_inline]] bool plain_run() {
    const char* p = s.data() + i;
    const char* const e = s.data() + s.size();
    std::uint64_t high = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time; keys and most values end in the first block.
    while (e - p >= 16) {
      const Marks16 m = marks16(p);
      if (m.special == 0) {
        high |= m.high;
        p += 16;
        continue;
      }
      const int plain = std::countr_zero(m.special);
      high |= m.high & ((1u << plain) - 1);
      i = static_cast<std::size_t>(p + plain - s.data());
      return high != 0;
    }
    if (high != 0) high = 0x80;  // in the word test's form from here on
#endif
    while (e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t special = escape_mask8(w);
      if (special == 0) {
        high |= w;
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        // The first special byte is the word's lowest marked one: most
        // strings end inside the word, without a byte-by-byte pass.
        const int plain = std::countr_zero(special) / 8;
        high |= w & ((std::uint64_t{1} << (8 * plain)) - 1);
        p += plain;
        i = static_cast<std::size_t>(p - s.data());
        return has_high8(high);
      }
      break;
    }
    for (; p < e; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
    }
    i = static_cast<std::size_t>(p - s.data());
    if (p >= e) throw error(kEofString);
    return has_high8(high);
  }

  // After the opening quote. Escapes decode to whole UTF-8 sequences, so the
  // string is valid exactly when each raw run between escapes is; the error
  // still waits for the closing quote, as other string errors come first.
  void string_into(std::string& out) {
    out.clear();
    std::size_t run = i;
    bool bad = false;
    for (;;) {
      if (plain_run() && !bad) bad = !text::is_valid_utf8(s.substr(run, i - run));
      const char c = s[i];
      if (c == '"') {
        out.append(s.data() + run, i - run);
        ++i;
        if (bad) throw error(kInvalidCodePoint);
        return;
      }
      if (c == '\\') {
        out.append(s.data() + run, i - run);
        ++i;
        escape(out);
        run = i;
        continue;
      }
      ++i;
      throw error(kControlChar);
    }
  }

  // A string after its opening quote: a view of the text when it holds no
  // escape, else of `buf` decoded (valid until `buf` is used again).
  std::string_view string_view_into(std::string& buf) {
    const std::size_t start = i;
    const bool high = plain_run();
    if (s[i] == '"') {
      const std::string_view k = s.substr(start, i - start);
      ++i;
      if (high && !text::is_valid_utf8(k)) throw error(kInvalidCodePoint);
      return k;
    }
    i = start;
    string_into(buf);
    return buf;
  }

  std::string string_value() {
    std::string out;
    string_into(out);
    return out;
  }

  // Skips a string after its opening quote, without checking its contents
  // beyond the escapes' shape.
  void skip_string() {
    for (;;) {
      plain_run();
      const char c = s[i];
      if (c == '"') {
        ++i;
        return;
      }
      if (c == '\\') {
        ++i;
        const int e = next();
        if (e < 0) throw error(kEofString);
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u': hex_escape(); break;
          default: throw error(kInvalidEscape);
        }
        continue;
      }
      throw error(kControlChar);
    }
  }

  // The error for a value of the wrong type: the value is read (scalars are
  // consumed) and described.
  JsonError invalid_type_here(std::string_view expected) {
    const int c = peek();
    JsonError e = JsonError::custom("");
    switch (c) {
      case 'n':
        ++i;
        ident("ull");
        e = invalid_type("null", expected);
        break;
      case 't':
        ++i;
        ident("rue");
        e = invalid_type(describe_bool(true), expected);
        break;
      case 'f':
        ++i;
        ident("alse");
        e = invalid_type(describe_bool(false), expected);
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        e = invalid_type(any_number().describe(), expected);
        break;
      case '"': {
        ++i;
        const std::string str = string_value();
        e = invalid_type(describe_string(str), expected);
        break;
      }
      case '[': e = invalid_type("sequence", expected); break;
      case '{': e = invalid_type("map", expected); break;
      default: return peek_error(kExpectedValue);
    }
    return fix(e);
  }

  // -- containers --
  void end_map() {
    const int c = ws();
    if (c == '}') {
      ++i;
      return;
    }
    if (c == ',') throw peek_error(kTrailingComma);
    if (c < 0) throw peek_error(kEofObject);
    throw peek_error(kTrailingCharacters);
  }

  void end_seq() {
    const int c = ws();
    if (c == ']') {
      ++i;
      return;
    }
    if (c == ',') {
      ++i;
      if (ws() == ']') throw peek_error(kTrailingComma);
      throw peek_error(kTrailingCharacters);
    }
    if (c < 0) throw peek_error(kEofList);
    throw peek_error(kTrailingCharacters);
  }

  class Members final : public MapAccess {
   public:
    explicit Members(Impl& r) : r_(r) {}
    std::optional<std::string_view> next_key() override {
      if (r_.pending_value) r_.skip();
      int c = r_.ws();
      if (c == '}') return std::nullopt;
      if (c == ',' && !first_) {
        ++r_.i;
        c = r_.ws();
      } else if (c >= 0) {
        if (!first_) throw r_.peek_error(kExpectedObjectCommaOrEnd);
        first_ = false;
      } else {
        throw r_.peek_error(kEofObject);
      }
      if (c == '"') {
        ++r_.i;
        // A view of the text when the key holds no escape.
        const std::string_view k = r_.string_view_into(key_);
        r_.pending_value = true;
        return k;
      }
      if (c == '}') throw r_.peek_error(kTrailingComma);
      if (c < 0) throw r_.peek_error(kEofValue);
      throw r_.peek_error(kKeyMustBeString);
    }
    // Leaves the stream after the last member if the body stopped early on a
    // value it did not read.
    void settle() {
      if (r_.pending_value) r_.skip();
    }

   private:
    Impl& r_;
    bool first_ = true;
    std::string key_;
  };

  class Elements final : public SeqAccess {
   public:
    explicit Elements(Impl& r) : r_(r) {}
    bool next() override {
      if (pending_) {
        pending_ = false;
        if (r_.pending_ref == this) r_.skip();
      }
      int c = r_.ws();
      if (c == ']') return false;
      if (c == ',' && !first_) {
        ++r_.i;
        c = r_.ws();
      } else if (c >= 0) {
        if (!first_) throw r_.peek_error(kExpectedListCommaOrEnd);
        first_ = false;
      } else {
        throw r_.peek_error(kEofList);
      }
      if (c == ']') throw r_.peek_error(kTrailingComma);
      if (c < 0) throw r_.peek_error(kEofValue);
      pending_ = true;
      r_.pending_ref = this;
      ++count_;
      return true;
    }

   private:
    Impl& r_;
    bool first_ = true;
    bool pending_ = false;
  };
  // The sequence whose current element has not been read yet (any read
  // clears it).
  const void* pending_ref = nullptr;

  // Common start of every value read.
  int begin_value() {
    value_prefix();
    pending_ref = nullptr;
    return ws();
  }

  // Runs a container body; a position-less error leaving it gets the
  // position reached after the container's end is attempted.
  template <class Body, class End>
  void contained(Body&& body, End&& end) {
    try {
      body();
    } catch (const JsonError& e) {
      if (e.has_position()) throw;
      try {
        end();
      } catch (const JsonError&) {
      }
      throw fix(e);
    }
    end();
  }

  void object_body(MapFn fn) {
    enter();
    ++i;
    Members m(*this);
    contained([&] {
      if (fn) fn(m);
      m.settle();
    }, [&] { end_map(); });
    leave();
  }

  void array_body(SeqFn fn) {
    enter();
    ++i;
    Elements e(*this);
    contained([&] {
      if (fn) fn(e);
    }, [&] { end_seq(); });
    leave();
  }

  // -- whole values --
  nlohmann::json parse_value() {
    const int c = begin_value();
    if (c < 0) throw peek_error(kEofValue);
    nlohmann::json out;
    TreeOut o{elements};
    build(o, out, c);
    return out;
  }

  // The tree as the builder's output: arrays are allocated once at their
  // final size from a stack of elements shared by every level; a member goes
  // in at its sorted place before its value is read, and a key given again
  // has its earlier value replaced.
  struct TreeOut {
    using V = nlohmann::json;
    std::vector<nlohmann::json>& elements;

    void null(V&) {}
    void boolean(V& out, bool b) { out = b; }
    void number(V& out, const Number& n) { out = n.to_json(); }
    void discarded(V& out) { out = nlohmann::json(nlohmann::json::value_t::discarded); }
    void string(V& out, std::string_view str) {
      // One allocation of the final size.
      out = nlohmann::json::value_t::string;
      out.get_ptr<std::string*>()->assign(str);
    }
    std::size_t begin_array(V& out) {
      out = nlohmann::json::value_t::array;
      return elements.size();
    }
    template <class F>
    void element(std::size_t, F&& fill) {
      nlohmann::json element;
      fill(element);
      elements.push_back(std::move(element));
    }
    void end_array(V& out, std::size_t base) {
      if (elements.size() == base) return;
      auto& arr = *out.get_ptr<nlohmann::json::array_t*>();
      const auto first = elements.begin() + static_cast<std::ptrdiff_t>(base);
      arr.assign(std::make_move_iterator(first), std::make_move_iterator(elements.end()));
      elements.erase(first, elements.end());
    }
    std::size_t begin_object(V& out) {
      out = nlohmann::json::value_t::object;
      return 0;
    }
    template <class F>
    void member(V& out, std::size_t, std::string_view key, F&& fill) {
      auto& obj = *out.get_ptr<nlohmann::json::object_t*>();
      auto at = obj.lower_bound(key);
      nlohmann::json* slot;
      if (at != obj.end() && at->first == key) {
        at->second = nullptr;
        slot = &at->second;
      } else {
        slot = &obj.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
                    ->second;
      }
      fill(*slot);
    }
    void end_object(V&, std::size_t) {}
  };

  // Events for a caller's Sink, which keeps its own values, or for the flat
  // value's builder, called directly.
  template <class S>
  struct EventsOut {
    struct V {};
    S& sink;

    void null(V&) { sink.null(); }
    void boolean(V&, bool b) { sink.boolean(b); }
    void number(V&, const Number& n) {
      switch (n.k) {
        case Number::K::U64: sink.unsigned_number(n.u); return;
        case Number::K::I64: sink.signed_number(n.i); return;
        case Number::K::F64: sink.float_number(n.f); return;
      }
    }
    void discarded(V&) { sink.discarded(); }
    void string(V&, std::string_view str) { sink.string(str); }
    std::size_t begin_array(V&) {
      sink.begin_array();
      return 0;
    }
    template <class F>
    void element(std::size_t, F&& fill) {
      V v;
      fill(v);
    }
    void end_array(V&, std::size_t) { sink.end_array(); }
    std::size_t begin_object(V&) {
      sink.begin_object();
      return 0;
    }
    template <class F>
    void member(V&, std::size_t, std::string_view key, F&& fill) {
      sink.key(key);
      V v;
      fill(v);
    }
    void end_object(V&, std::size_t) { sink.end_object(); }
  };

  // Events for a PartSink: a value it declines is skipped.
  struct PartsOut : EventsOut<PartSink> {
    Impl& r;

    bool wanted() { return sink.want(kind_of(r.peek())); }
    template <class F>
    void element(std::size_t, F&& fill) {
      if (!wanted()) return r.skip();
      V v;
      fill(v);
    }
    template <class F>
    void member(V&, std::size_t, std::string_view key, F&& fill) {
      sink.key(key);
      if (!wanted()) return r.skip();
      V v;
      fill(v);
    }
  };

  template <class S>
  void parse_into(S& sink) {
    const int c = begin_value();
    if (c < 0) throw peek_error(kEofValue);
    EventsOut<S> o{sink};
    typename EventsOut<S>::V v;
    build(o, v, c);
  }

  void parse_parts(PartSink& sink) {
    const int c = begin_value();
    if (c < 0) throw peek_error(kEofValue);
    if (!sink.want(kind_of(c))) return skip();
    PartsOut o{{sink}, *this};
    PartsOut::V v;
    build(o, v, c);
  }

  // Builds the value starting at `c` (its first byte, white space already
  // passed) into `out`. Walks the text directly rather than through the
  // access objects: the same checks in the same order, so the same texts and
  // positions as the pull reader's.
  template <class Out>
  void build(Out& o, typename Out::V& out, int c) {
    spend(kValueCost);
    switch (c) {
      case 'n': ++i; ident("ull"); o.null(out); return;
      case 't': ++i; ident("rue"); o.boolean(out, true); return;
      case 'f': ++i; ident("alse"); o.boolean(out, false); return;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (discard_out_of_range) {
          // The whole number token is read before its range is checked.
          Number n{};
          try {
            n = any_number();
          } catch (const JsonError& e) {
            if (e.message() != kNumberOutOfRange) throw;
            o.discarded(out);
            return;
          }
          o.number(out, n);
        } else {
          o.number(out, any_number());
        }
        return;
      case '"': {
        ++i;
        // A string without escapes is a view of the text, one with escapes
        // is decoded aside first.
        const std::string_view str = string_view_into(str_buf);
        o.string(out, str);
        spend(kStringCost + str.size());
        return;
      }
      case '[': build_array(o, out); return;
      case '{': build_object(o, out); return;
      default: throw peek_error(kExpectedValue);
    }
  }

  template <class Out>
  void build_array(Out& o, typename Out::V& out) {
    spend(kContainerCost);
    enter();
    ++i;
    const std::size_t mark = o.begin_array(out);
    int c = ws();
    if (c != ']') {
      if (c < 0) throw peek_error(kEofList);
      for (;;) {
        o.element(mark, [&](typename Out::V& element) { build(o, element, c); });
        c = ws();
        if (c == ']') break;
        if (c == ',') {
          ++i;
          c = ws();
          if (c == ']') throw peek_error(kTrailingComma);
          if (c < 0) throw peek_error(kEofValue);
          continue;
        }
        if (c < 0) throw peek_error(kEofList);
        throw peek_error(kExpectedListCommaOrEnd);
      }
    }
    o.end_array(out, mark);
    ++i;
    leave();
  }

  template <class Out>
  void build_object(Out& o, typename Out::V& out) {
    spend(kContainerCost);
    enter();
    ++i;
    const std::size_t mark = o.begin_object(out);
    int c = ws();
    if (c != '}') {
      if (c < 0) throw peek_error(kEofObject);
      for (;;) {
        if (c != '"') {
          // '}' and the end can only follow a comma here.
          if (c == '}') throw peek_error(kTrailingComma);
          if (c < 0) throw peek_error(kEofValue);
          throw peek_error(kKeyMustBeString);
        }
        ++i;
        const std::string_view key = string_view_into(key_buf);
        spend(kMemberCost + key.size());
        c = ws();
        if (c != ':') {
          if (c < 0) throw peek_error(kEofObject);
          throw peek_error(kExpectedColon);
        }
        ++i;
        c = ws();
        if (c < 0) throw peek_error(kEofValue);
        o.member(out, mark, key, [&](typename Out::V& slot) { build(o, slot, c); });
        c = ws();
        if (c == '}') break;
        if (c == ',') {
          ++i;
          c = ws();
          continue;
        }
        if (c < 0) throw peek_error(kEofObject);
        throw peek_error(kExpectedObjectCommaOrEnd);
      }
    }
    o.end_object(out, mark);
    ++i;
    leave();
  }

  Content parse_content() {
    const int c = begin_value();
    if (c < 0) throw peek_error(kEofValue);
    Content out;
    switch (c) {
      case 'n': ++i; ident("ull"); return out;
      case 't': ++i; ident("rue"); out.k = Content::K::Bool; out.b = true; return out;
      case 'f': ++i; ident("alse"); out.k = Content::K::Bool; return out;
      case '-':
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        return Content::from_number(any_number());
      case '"': ++i; out.k = Content::K::String; string_into(out.s); return out;
      case '[':
        out.k = Content::K::Seq;
        array_body([&](SeqAccess& q) {
          while (q.next()) out.seq.push_back(parse_content());
        });
        return out;
      case '{':
        out.k = Content::K::Map;
        object_body([&](MapAccess& m) {
          while (auto k = m.next_key()) {
            std::string key(*k);
            out.map.emplace_back(std::move(key), parse_content());
          }
        });
        return out;
      default: throw peek_error(kExpectedValue);
    }
  }

  // Skips one value; nesting is walked without recursion and without the
  // depth limit.
  void skip() {
    const int first = begin_value();
    (void)first;
    std::string stack;  // enclosing '[' / '{'
    for (;;) {
      int c = ws();
      if (c < 0) throw peek_error(kEofValue);
      bool opened = false;
      switch (c) {
        case 'n': ++i; ident("ull"); break;
        case 't': ++i; ident("rue"); break;
        case 'f': ++i; ident("alse"); break;
        case '-':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          skip_number();
          break;
        case '"': ++i; skip_string(); break;
        case '[':
        case '{':
          ++i;
          stack.push_back(static_cast<char>(c));
          opened = true;
          break;
        default: throw peek_error(kExpectedValue);
      }
      if (stack.empty()) return;
      bool accept_comma = !opened;
      // Close finished containers; stop at the start of the next member.
      for (;;) {
        const char frame = stack.back();
        c = ws();
        if (c == ',' && accept_comma) {
          ++i;
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          ++i;
          stack.pop_back();
          if (stack.empty()) return;
          accept_comma = true;
          continue;
        }
        if (c < 0) throw peek_error(frame == '[' ? kEofList : kEofObject);
        if (accept_comma) throw peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        break;
      }
      if (stack.back() == '{') {
        c = ws();
        if (c == '"') {
          ++i;
        } else if (c < 0) {
          throw peek_error(kEofObject);
        } else {
          throw peek_error(kKeyMustBeString);
        }
        skip_string();
        c = ws();
        if (c == ':') {
          ++i;
        } else if (c < 0) {
          throw peek_error(kEofObject);
        } else {
          throw peek_error(kExpectedColon);
        }
      }
    }
  }

  void skip_number() {
    if (peek() == '-') ++i;
    const int first = next();
    if (first < 0) throw error(kEofValue);
    if (first == '0') {
      if (digit(peek())) throw peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (digit(peek())) ++i;
    } else {
      throw error(kInvalidNumber);
    }
    fraction_and_exponent();
  }

  // A variant name given as a string value.
  std::size_t identifier(std::span<const std::string_view> names) {
    const int c = ws();
    if (c < 0) throw peek_error(kEofValue);
    if (c != '"') throw invalid_type_here(kVariantIdentifier);
    ++i;
    string_into(key_buf);
    try {
      return lookup_variant(key_buf, names);
    } catch (const JsonError& e) {
      throw fix(e);
    }
  }

  // A number for the integer and float readers.
  Number number_value(std::string_view expected) {
    const int c = begin_value();
    if (c < 0) throw peek_error(kEofValue);
    if (c == '-' || digit(c)) return any_number();
    throw invalid_type_here(expected);
  }
};

TextReader::TextReader(std::string_view text, unsigned depth_limit)
    : impl_(std::make_unique<Impl>(text, depth_limit)) {}
TextReader::~TextReader() = default;

void TextReader::finish() {
  if (impl_->ws() >= 0) throw impl_->peek_error(kTrailingCharacters);
}

std::size_t TextReader::offset() const noexcept { return impl_->i; }

Kind TextReader::peek() {
  impl_->value_prefix();
  return kind_of(impl_->ws());
}

std::string TextReader::string(std::string_view expected) {
  Impl& r = *impl_;
  const int c = r.begin_value();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c != '"') throw r.invalid_type_here(expected);
  ++r.i;
  return r.string_value();
}

bool TextReader::boolean(std::string_view expected) {
  Impl& r = *impl_;
  const int c = r.begin_value();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c == 't') {
    ++r.i;
    r.ident("rue");
    return true;
  }
  if (c == 'f') {
    ++r.i;
    r.ident("alse");
    return false;
  }
  throw r.invalid_type_here(expected);
}

std::uint64_t TextReader::unsigned_int(std::uint64_t max, std::string_view expected) {
  const Number n = impl_->number_value(expected);
  try {
    return number_as_unsigned(n, max, expected);
  } catch (const JsonError& e) {
    throw impl_->fix(e);
  }
}

std::int64_t TextReader::signed_int(std::int64_t min, std::int64_t max, std::string_view expected) {
  const Number n = impl_->number_value(expected);
  try {
    return number_as_signed(n, min, max, expected);
  } catch (const JsonError& e) {
    throw impl_->fix(e);
  }
}

double TextReader::f64(std::string_view expected) { return number_as_f64(impl_->number_value(expected)); }

bool TextReader::take_null() {
  Impl& r = *impl_;
  r.value_prefix();
  if (r.ws() != 'n') return false;
  r.pending_ref = nullptr;
  ++r.i;
  r.ident("ull");
  return true;
}

Value TextReader::value() { return impl_->parse_value(); }

void TextReader::skip() { impl_->skip(); }

void TextReader::record(std::string_view expected, MapFn by_name, SeqFn by_position) {
  Impl& r = *impl_;
  const int c = r.begin_value();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c == '{') return r.object_body(by_name);
  if (c == '[' && by_position) return r.array_body(by_position);
  throw r.invalid_type_here(expected);
}

void TextReader::map(std::string_view expected, MapFn body) {
  Impl& r = *impl_;
  const int c = r.begin_value();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c == '{') return r.object_body(body);
  throw r.invalid_type_here(expected);
}

void TextReader::seq(std::string_view expected, SeqFn body) {
  Impl& r = *impl_;
  const int c = r.begin_value();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c == '[') return r.array_body(body);
  throw r.invalid_type_here(expected);
}

std::size_t TextReader::variant(std::span<const std::string_view> names) {
  Impl& r = *impl_;
  const int c = r.begin_value();
  if (c < 0) throw r.peek_error(kEofValue);
  if (c == '"') return r.identifier(names);
  if (c != '{') throw r.peek_error(kExpectedValue);
  r.enter();
  ++r.i;
  const std::size_t idx = r.identifier(names);
  r.pending_value = true;
  r.value_prefix();
  // The variant carries no data: its value must be null.
  const int v = r.ws();
  if (v < 0) throw r.peek_error(kEofValue);
  if (v == 'n') {
    ++r.i;
    r.ident("ull");
  } else {
    throw r.invalid_type_here("unit");
  }
  r.leave();
  const int e = r.ws();
  if (e == '}') {
    ++r.i;
    return idx;
  }
  if (e < 0) throw r.error(kEofObject);
  throw r.error(kExpectedValue);
}

std::size_t TextReader::tagged(std::string_view tag, std::span<const std::string_view> names,
                               std::string_view expected, TaggedFn body) {
  Impl& r = *impl_;
  const int c = r.begin_value();
  if (c < 0) throw r.peek_error(kEofValue);
  std::optional<std::size_t> idx;
  Content rest;
  if (c == '{') {
    rest.k = Content::K::Map;
    r.object_body([&](MapAccess& m) {
      while (auto k = m.next_key()) {
        if (*k == tag) {
          if (idx) throw duplicate_field(tag);
          r.value_prefix();
          idx = r.identifier(names);
        } else {
          std::string key(*k);
          rest.map.emplace_back(std::move(key), r.parse_content());
        }
      }
      if (!idx) throw missing_field(tag);
    });
  } else if (c == '[') {
    rest.k = Content::K::Seq;
    r.array_body([&](SeqAccess& q) {
      if (!q.next()) throw invalid_length(0, expected);
      r.pending_ref = nullptr;
      idx = r.identifier(names);
      while (q.next()) rest.seq.push_back(r.parse_content());
    });
  } else {
    throw r.invalid_type_here(expected);
  }
  TreeReader<ContentNodes> content(rest, true);
  body(*idx, content);
  return *idx;
}

JsonError TextReader::fix(JsonError error) const { return impl_->fix(error); }

// ---- Value reader ----

struct ValueReader::Impl {
  explicit Impl(const Value& root) : reader(root, false) {}
  TreeReader<JsonNodes> reader;
};

ValueReader::ValueReader(const Value& root) : impl_(std::make_unique<Impl>(root)) {}
ValueReader::~ValueReader() = default;

Kind ValueReader::peek() { return impl_->reader.peek(); }
std::string ValueReader::string(std::string_view expected) { return impl_->reader.string(expected); }
bool ValueReader::boolean(std::string_view expected) { return impl_->reader.boolean(expected); }
std::uint64_t ValueReader::unsigned_int(std::uint64_t max, std::string_view expected) {
  return impl_->reader.unsigned_int(max, expected);
}
std::int64_t ValueReader::signed_int(std::int64_t min, std::int64_t max, std::string_view expected) {
  return impl_->reader.signed_int(min, max, expected);
}
double ValueReader::f64(std::string_view expected) { return impl_->reader.f64(expected); }
bool ValueReader::take_null() { return impl_->reader.take_null(); }
Value ValueReader::value() { return impl_->reader.value(); }
void ValueReader::skip() { impl_->reader.skip(); }
void ValueReader::record(std::string_view expected, MapFn by_name, SeqFn by_position) {
  impl_->reader.record(expected, by_name, by_position);
}
void ValueReader::map(std::string_view expected, MapFn body) { impl_->reader.map(expected, body); }
void ValueReader::seq(std::string_view expected, SeqFn body) { impl_->reader.seq(expected, body); }
std::size_t ValueReader::variant(std::span<const std::string_view> names) { return impl_->reader.variant(names); }
std::size_t ValueReader::tagged(std::string_view tag, std::span<const std::string_view> names,
                                std::string_view expected, TaggedFn body) {
  return impl_->reader.tagged(tag, names, expected, body);
}

// ---- Whole-value parse ----

Value parse(std::string_view text, ParseOptions options) {
  TextReader r(text, options.depth_limit);
  r.impl_->apply(options);
  Value v = r.value();
  r.finish();
  return v;
}

void parse_into(std::string_view text, Sink& sink, ParseOptions options) {
  TextReader r(text, options.depth_limit);
  r.impl_->apply(options);
  r.impl_->parse_into(sink);
  r.finish();
}

void parse_parts(std::string_view text, PartSink& sink, ParseOptions options) {
  TextReader r(text, options.depth_limit);
  r.impl_->apply(options);
  r.impl_->parse_parts(sink);
  r.finish();
}

void read_doc(std::string_view text, DocBuilder& builder, ParseOptions options) {
  TextReader r(text, options.depth_limit);
  r.impl_->apply(options);
  r.impl_->parse_into(builder);
  r.finish();
}

// ---- FieldSet ----

FieldSet::FieldSet(std::initializer_list<std::string_view> names) : names_(names) {
  if (names_.size() > 64) throw std::invalid_argument("FieldSet holds at most 64 fields");
}

std::size_t FieldSet::claim(std::string_view key) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) {
      if (seen(i)) throw duplicate_field(key);
      seen_ |= std::uint64_t{1} << i;
      return i;
    }
  }
  return npos;
}

void FieldSet::require(std::size_t index) const {
  if (!seen(index)) throw missing_field(names_[index]);
}

bool nesting_exceeds(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace qv::json
