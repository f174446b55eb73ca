// Values inside the engine: JSON values from the context, the undefined
// value of a missing name, and the few objects templates create (loop
// state, bound methods). Printing and comparing follow Python's rules, so
// output matches what Jinja2 prints for the same Python values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::tmpl {

using Json = nlohmann::json;

struct LoopState;

struct Value {
  enum class Kind : std::uint8_t { Undefined, Data, Loop, Method };
  Kind kind = Kind::Undefined;
  Json data;                        // Data; the receiver of a Method
  std::string text;                 // Undefined: the error text; Method: the method name
  std::shared_ptr<LoopState> loop;  // Loop; the loop of a loop.cycle Method

  static Value of(Json j) {
    Value v;
    v.kind = Kind::Data;
    v.data = std::move(j);
    return v;
  }
  static Value undefined(std::string message) {
    Value v;
    v.text = std::move(message);
    return v;
  }
  bool is_undefined() const noexcept { return kind == Kind::Undefined; }
};

struct LoopState {
  std::size_t index0 = 0, length = 0;
  std::vector<Json> items;
};

// str() and repr() of a JSON value as Python shows the same value.
std::string py_str(const Json& j);
std::string py_repr(const Json& j);
std::string py_float_repr(double d);
// Python truthiness.
bool py_truthy(const Json& j);
// Python ==, with 1 == 1.0 == True.
bool py_equal(const Json& a, const Json& b);
// Python's type name: 'str', 'int', 'float', 'bool', 'NoneType', 'list', 'dict'.
const char* py_type_name(const Json& j);

}  // namespace qv::tmpl
