// Builders for what crosses the boundary in bulk: float rows, documents and
// message dicts. Keys the module writes on every result are interned once per
// process; float lists are read item by item without the iterator protocol
// when they are exact lists or tuples. All need the interpreter lock.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/frame/ref.hpp"
#include "vec/vec.hpp"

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

// The str of UTF-8 text, as the interpreter's decoder makes it. Long texts
// whose characters all lie below U+0100 (ASCII, Latin-1 accents) are narrowed
// here and copied in whole, several times quicker than the decoder on text
// that mixes the two; any other text goes to the decoder (its own errors).
Ref text_object(std::string_view text);
// As text_object at any length, for texts that are often short and not all
// ASCII (fields of a row known to hold non-ASCII bytes): the decoder makes
// such a str twice over, once as ASCII and again when the first wider
// character turns up, where narrowing makes it once.
Ref mixed_text_object(std::string_view text);
// The narrowing text_object does, for a thread without the interpreter lock:
// appends `utf8` to `out` as Latin-1 and returns true where text_object would
// narrow it; else false, `out` untouched. latin1_object makes the str.
bool append_latin1(std::string_view utf8, std::string& out);
Ref latin1_object(std::string_view latin1);

// The strs of pieces of one str's UTF-8 text (`utf8`, as read in place from
// `str`, which the caller holds). When the str is all ASCII, a piece lying
// inside it is copied straight out of it and any other piece is ASCII too:
// neither is scanned first. Other texts go through text_object.
class TextSlices {
 public:
  TextSlices() = default;
  TextSlices(PyObject* str, std::string_view utf8);
  Ref make(std::string_view piece) const;
  // The str of `first` then `second`.
  Ref make(std::string_view first, std::string_view second) const;

 private:
  PyObject* str_ = nullptr;
  std::string_view utf8_;
  bool ascii_ = false;
};

// The interned strs of a call site's literal keys, made once, with their
// hashes, for reading several keys of one dict in a single pass.
class KeySet {
 public:
  KeySet(std::initializer_list<const char*> texts);
  std::size_t size() const noexcept { return keys_.size(); }
  const char* text(std::size_t i) const noexcept { return texts_[i]; }
  PyObject* key(std::size_t i) const noexcept { return keys_[i]; }
  // The index of `k` (an exact str) among the keys, or size().
  std::size_t find(PyObject* k) const;

 private:
  std::vector<const char*> texts_;
  std::vector<PyObject*> keys_;
  std::vector<Py_hash_t> hashes_;
};

// One pass over the dict's own entries: out[i] is the (borrowed) value
// under keys.key(i), or null. False, with `out` unspecified, when a key is
// not an exact str: only a lookup may then tell which entry a key matches.
// Runs no Python code.
bool dict_fields(PyObject* dict, const KeySet& keys, PyObject** out);

// One item as f32: an exact float is read straight from the object, any other
// value goes through the float protocol (its own error raises).
float item_to_f32(PyObject* obj);

// The items of an exact list or tuple as f32 (a list's length is read again
// each round, as its iterator does); false for any other type, nothing read.
bool floats_from_exact_sequence(PyObject* seq, std::vector<float>& out);

// Reads the rows of `list`, each an exact list or tuple, into `rows`, whose
// ends, values and norms are already sized for them, on the data-parallel
// pool: float objects lie all over the heap, and one thread reading them
// waits on memory most of the time. The interpreter lock stays held and no
// Python code runs meanwhile, so nothing read can change. Returns how many
// leading rows were read and normed; the row after them holds an item that
// is not an exact float (or the layout is not read in place), and it and
// every later row are left for the caller to read in order.
std::size_t float_rows_in_parallel(PyObject* list, vec::FloatRows& rows);

// A C-contiguous buffer of f32 or f64 in native order, held while in scope;
// ok() false (no error set) for any other object or layout.
class FloatBuffer {
 public:
  explicit FloatBuffer(PyObject* obj);
  ~FloatBuffer();
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;

  bool ok() const noexcept { return ok_; }
  int ndim() const noexcept { return view_.ndim; }
  Py_ssize_t dim(int i) const noexcept;
  std::size_t count() const noexcept;
  // Items [first, first + n) appended to `out` as f32, in one pass.
  void append(std::size_t first, std::size_t n, std::vector<float>& out) const;
  // A 2-D buffer that is not a memoryview (which has no rows to iterate):
  // its rows are what iterating the object gives.
  bool has_rows() const noexcept { return ok_ && ndim() == 2 && !memoryview_; }
  // The rows of a 2-D f32 buffer with rows as views into it, valid while
  // this lives; false for anything else (an unaligned buffer too), nothing
  // added.
  bool rows_in_place(std::vector<std::span<const float>>& rows) const;

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool ok_ = false;
  bool wide_ = false;
  bool aligned_ = false;
  bool memoryview_ = false;
};

// The items of a one-dimensional, C-contiguous buffer of f32 or f64 (an
// array.array, a NumPy array, a memoryview of them) as f32, copied or
// narrowed at once; false for any other object or layout, nothing read.
bool floats_from_buffer(PyObject* obj, std::vector<float>& out);

// The rows of a two-dimensional, C-contiguous buffer of f32 or f64 (a NumPy
// matrix), each as its own f32 vector, without making an object per row;
// false for any other object or layout (a memoryview included), nothing read.
bool float_rows_from_buffer(PyObject* obj, std::vector<std::vector<float>>& out);

// A list of floats (each f32 widened exactly).
Ref floats_to_list(const float* values, std::size_t n);

}  // namespace qv::py
