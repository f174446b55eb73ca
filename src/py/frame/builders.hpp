// Builders for what crosses the boundary in bulk: float rows, documents and
// message dicts. Keys the module writes on every result are interned once per
// process; float lists are read item by item without the iterator protocol
// when they are exact lists or tuples. All need the interpreter lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "py/frame/ref.hpp"

namespace qv::py {

// Pauses the cyclic collector while a large result is built: every few
// hundred fresh lists or dicts would otherwise start a pass over all the
// young containers and their items, though nothing built here can form a
// cycle. Only for code that runs no Python code meanwhile. Nests.
class GcPause {
 public:
  GcPause() noexcept : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// The str of a dict key, made once, interned and kept for the life of the
// process: keys the module writes and reads over and over ("content",
// "role", ...) cost neither an allocation nor a hash each time. Texts past a
// length or table bound get a fresh str.
Ref key_object(std::string_view text);
// As key_object, borrowed, for the module's own constant keys (always kept).
PyObject* interned(const char* text);
// dict[interned(key)] = value.
void dict_set_interned(PyObject* dict, const char* key, PyObject* value);
// A value from a small fixed set (a role, a finish reason, an event type)
// as the table's str, borrowed: made once, not per result.
PyObject* interned_text(std::string_view text);

// One item as f32: an exact float is read straight from the object, any other
// value goes through the float protocol (its own error raises).
float item_to_f32(PyObject* obj);

// The items of an exact list or tuple as f32 (a list's length is read again
// each round, as its iterator does); false for any other type, nothing read.
bool floats_from_exact_sequence(PyObject* seq, std::vector<float>& out);

// The items of a one-dimensional, C-contiguous buffer of f32 or f64 (an
// array.array, a NumPy array, a memoryview of them) as f32, copied or
// narrowed at once; false for any other object or layout, nothing read.
bool floats_from_buffer(PyObject* obj, std::vector<float>& out);

// A list of floats (each f32 widened exactly).
Ref floats_to_list(const float* values, std::size_t n);

}  // namespace qv::py
