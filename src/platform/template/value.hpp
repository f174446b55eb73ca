// Values inside the engine: JSON values from the context (shared, never
// copied on lookup), the lists, tuples and dicts templates build (holding
// their items by reference), the undefined value of a missing name, and the
// objects templates create (loop state, macros, namespaces, cyclers,
// joiners, bound methods). Printing and comparing follow Python's rules, so
// output matches what Jinja2 prints for the same Python values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::tmpl {

using Json = nlohmann::json;

struct LoopState;
struct Object;
struct Value;
using Items = std::vector<Value>;

struct Value {
  // Iter: what Jinja2's map, select, unique, items, batch... give, a
  // generator: drawn from once, no length, no index, always true.
  enum class Kind : std::uint8_t { Undefined, Data, List, Tuple, Dict, Loop, Method, Object, Iter };
  Kind kind = Kind::Undefined;
  bool safe = false;                     // markup: escaping leaves it alone
  bool group = false;                    // a Tuple from groupby: .grouper and .list
  std::uint32_t height = 0;              // List, Tuple, Dict: how deeply built containers nest in it
  mutable std::shared_ptr<const Json> json;  // Data; List, Tuple and Dict once turned into JSON
  std::shared_ptr<const Items> items;    // List, Tuple, Iter; Dict: key, value, key, value...; Method: its receiver
  std::shared_ptr<std::size_t> taken;    // Iter: how many items were drawn, shared by every copy
  std::string text;                      // Undefined: the error text; Method: the method name
  std::shared_ptr<LoopState> loop;       // Loop; the loop of a loop.cycle or loop() Method
  std::shared_ptr<Object> object;        // Object; the object of a Method

  static Value of(Json j) {
    Value v;
    v.kind = Kind::Data;
    v.json = std::make_shared<const Json>(std::move(j));
    return v;
  }
  // A part of a JSON value another value owns: shares, never copies.
  static Value ref(const std::shared_ptr<const Json>& owner, const Json& part) {
    Value v;
    v.kind = Kind::Data;
    v.json = std::shared_ptr<const Json>(owner, &part);
    return v;
  }
  static Value seq(Items items, Kind k = Kind::List) {
    Value v;
    v.kind = k;
    v.items = std::make_shared<const Items>(std::move(items));
    return v;
  }
  static Value undefined(std::string message) {
    Value v;
    v.text = std::move(message);
    return v;
  }
  bool is_undefined() const noexcept { return kind == Kind::Undefined; }
  bool is_data() const noexcept { return kind == Kind::Data; }
  const Json& data() const noexcept { return *json; }
};

struct LoopState {
  std::size_t index0 = 0, length = 0, depth0 = 0;
  Items items;
  const void* stmt = nullptr;  // the recursive loop's statement
  Value changed_seen;          // what loop.changed() saw last
};

// str() and repr() of a JSON value as Python shows the same value.
std::string py_str(const Json& j);
std::string py_repr(const Json& j);
std::string py_float_repr(double d);
// The length in characters of repr() of a string, summed piece by piece
// (the quote repr picks depends on the whole text).
struct ReprLength {
  std::size_t body = 0, single = 0, dbl = 0;
  static ReprLength of(std::string_view s);
  ReprLength operator+(const ReprLength& o) const { return {body + o.body, single + o.single, dbl + o.dbl}; }
  std::size_t length() const { return 2 + body + single + dbl + (single > 0 && dbl == 0 ? 0 : single); }
};
// Python truthiness.
bool py_truthy(const Json& j);
// Python ==, with 1 == 1.0 == True.
bool py_equal(const Json& a, const Json& b);
// Python's type name: 'str', 'int', 'float', 'bool', 'NoneType', 'list', 'dict'.
const char* py_type_name(const Json& j);

}  // namespace qv::tmpl
