// JSON values <-> Python objects. Every wrapper crosses the boundary with
// these; both need the interpreter lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "py/frame/ref.hpp"

namespace qv::py {

// null, bool, int (exact up to 2^64-1), float, str, list, dict in key order.
Ref json_to_py(const nlohmann::json& value);
// The same for a tree the caller is done with: its arrays and objects are
// emptied as they are read, which frees them sooner and cheaper.
Ref json_to_py(nlohmann::json&& value);

// None; bool (NumPy bools too); integers in the signed 64-bit range (and
// __index__ objects); floats (and __float__ objects; NaN and infinities
// become null); str; list; dict with str keys; anything else as str(obj).
// Nesting past the interpreter's recursion limit (a list that contains
// itself, say) raises RecursionError.
nlohmann::json py_to_json(PyObject* obj);

// The dict branch of py_to_json.
nlohmann::json py_dict_to_json_object(PyObject* dict);

// py_dict_to_json_object into a tree kept for the calling thread between
// uses: where the new dict has the shape of the last one (the same keys, a
// list, a string), its storage is written over instead of freed and made
// again, so converting similar contexts call after call allocates little.
// The tree is the caller's until this object goes; a conversion nested in
// one (a value's own code converting again) gets a tree of its own. A large
// tree is freed when released rather than kept.
class ReusedJsonObject {
 public:
  explicit ReusedJsonObject(PyObject* dict);
  ~ReusedJsonObject();
  ReusedJsonObject(const ReusedJsonObject&) = delete;
  ReusedJsonObject& operator=(const ReusedJsonObject&) = delete;
  const nlohmann::json& get() const noexcept { return *tree_; }

 private:
  void release() noexcept;
  nlohmann::json own_;
  nlohmann::json* tree_ = nullptr;
  bool held_ = false;
};

// One JSON document read by the strict reader (depth limit 128) straight
// into Python objects, as json_to_py(json::parse(text)) would give them
// (dict keys sorted, a repeated key keeping its last value) without the
// intermediate tree. Throws json::JsonError when the text does not parse.
Ref json_text_to_py(std::string_view text);

// json.loads(text) through the interpreter's own json module.
Ref py_json_loads(PyObject* json_module, std::string text);

}  // namespace qv::py
