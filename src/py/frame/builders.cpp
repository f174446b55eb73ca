#include "py/frame/builders.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "par/pool.hpp"

#include "py/frame/args.hpp"
#include "py/frame/error.hpp"

namespace qv::py {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Bounded, so keys made from data (paths, headers) cannot grow it without
// end: past the bound, or for long texts, a fresh str is made each time.
constexpr std::size_t kMaxInterned = 2048;
constexpr std::size_t kMaxInternedLength = 48;

// The table's own (borrowed) str for `text`; with `always`, made and kept
// even past the bounds, else null when the bounds refuse it. Only touched
// with the interpreter lock held.
PyObject* table_key(std::string_view text, bool always) {
  static std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> table;
  auto it = table.find(text);
  if (it != table.end()) return it->second;
  if (!always && (text.size() > kMaxInternedLength || table.size() >= kMaxInterned)) return nullptr;
  PyObject* raw = str_from(text).release();
  PyUnicode_InternInPlace(&raw);
  table.emplace(std::string(text), raw);
  return raw;
}

}  // namespace

Ref key_object(std::string_view text) {
  if (PyObject* k = table_key(text, false)) return Ref::borrow(k);
  return str_from(text);
}

PyObject* interned(const char* text) {
  // The callers' keys are literals: a small cache by address skips hashing
  // the text, and the text check covers an address reused for another one.
  struct Slot {
    const char* at = nullptr;
    PyObject* key = nullptr;
    std::string text;
  };
  static Slot slots[64];
  Slot& slot = slots[(reinterpret_cast<std::uintptr_t>(text) >> 3) & 63];
  if (slot.at == text && slot.text == text) return slot.key;
  PyObject* key = table_key(text, true);
  slot.at = text;
  slot.key = key;
  slot.text = text;
  return key;
}

PyObject* interned_text(std::string_view text) { return table_key(text, true); }

void dict_set_interned(PyObject* dict, const char* key, PyObject* value) {
  if (PyDict_SetItem(dict, interned(key), value) < 0) throw_pending();
}

namespace {

// Shorter texts gain nothing from the extra pass.
constexpr std::size_t kNarrowFrom = 256;
// A buffer kept for the next call up to this size.
constexpr std::size_t kKeepNarrow = std::size_t{4} << 20;

// The end of the run of ASCII bytes from `at`.
std::size_t ascii_end(const char* p, std::size_t at, std::size_t n) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (std::uint64_t w; at + 8 <= n; at += 8) {
    std::memcpy(&w, p + at, 8);
    if (w & kHigh) break;
  }
  while (at < n && !(static_cast<unsigned char>(p[at]) & 0x80)) ++at;
  return at;
}

Ref decoded(std::string_view text) {
  return Ref::steal(must(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

// Copies UTF-8 text whose characters all lie below U+0100 to `dst` (room
// for n + 16 bytes) as Latin-1; the length written, or npos for any other
// text. The first `i` bytes are known to be ASCII.
std::size_t narrow_latin1(const char* p, std::size_t n, std::size_t i, char* dst) noexcept {
  std::memcpy(dst, p, i);
  std::size_t out = i;
  while (i < n) {
#ifdef __SSE2__
    // Sixteen bytes copied at once; where a non-ASCII byte sits among
    // them, only the bytes before it count.
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out), v);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
      const unsigned ascii = mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
      i += ascii;
      out += ascii;
      if (ascii == 16) continue;
    }
#endif
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      dst[out++] = static_cast<char>(c);
      ++i;
      continue;
    }
    // U+0080..U+00FF: lead byte C2 or C3 and one continuation byte.
    const auto next = i + 1 < n ? static_cast<unsigned char>(p[i + 1]) : 0;
    if ((c == 0xC2 || c == 0xC3) && (next & 0xC0) == 0x80) {
      dst[out++] = static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
      i += 2;
      continue;
    }
    return std::string::npos;  // a wider character, or not UTF-8
  }
  return out;
}

}  // namespace

namespace {

// The str of `text` through narrowing where it applies: ASCII and texts
// with wider characters go to the decoder.
Ref narrowed_or_decoded(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  const std::size_t i = ascii_end(p, 0, n);
  // All ASCII: the decoder copies and checks in one pass.
  if (i == n) return decoded(text);
  // A short text narrows on the stack, sparing the thread's buffer.
  char small[kNarrowFrom + 16];
  if (n + 16 <= sizeof small) {
    const std::size_t out = narrow_latin1(p, n, i, small);
    if (out == std::string::npos) return decoded(text);
    return latin1_object(std::string_view(small, out));
  }
  thread_local std::string narrow;
  std::string& buf = narrow;  // one look-up of the thread's copy
  if (buf.size() < n + 16) buf.resize(n + 16);
  struct Trim {
    std::string& buf;
    ~Trim() {
      if (buf.size() > kKeepNarrow) std::string().swap(buf);
    }
  } trim{buf};
  const std::size_t out = narrow_latin1(p, n, i, buf.data());
  if (out == std::string::npos) return decoded(text);
  return latin1_object(std::string_view(buf.data(), out));
}

}  // namespace

Ref text_object(std::string_view text) {
  if (text.size() < kNarrowFrom) return decoded(text);
  return narrowed_or_decoded(text);
}

Ref mixed_text_object(std::string_view text) { return narrowed_or_decoded(text); }

bool append_latin1(std::string_view utf8, std::string& out) {
  const char* p = utf8.data();
  const std::size_t n = utf8.size();
  if (n < kNarrowFrom) return false;
  const std::size_t i = ascii_end(p, 0, n);
  if (i == n) return false;
  const std::size_t base = out.size();
  out.resize(base + n + 16);
  const std::size_t len = narrow_latin1(p, n, i, out.data() + base);
  out.resize(len == std::string::npos ? base : base + len);
  return len != std::string::npos;
}

Ref latin1_object(std::string_view latin1) {
  return Ref::steal(must(PyUnicode_DecodeLatin1(latin1.data(), static_cast<Py_ssize_t>(latin1.size()), nullptr)));
}

TextSlices::TextSlices(PyObject* str, std::string_view utf8) : str_(str), utf8_(utf8) {
  // One byte per character: the str holds only ASCII.
  const Py_ssize_t chars = PyUnicode_GetLength(str);
  if (chars < 0) throw_pending();
  ascii_ = static_cast<std::size_t>(chars) == utf8.size();
}

Ref TextSlices::make(std::string_view piece) const {
  if (!ascii_) return text_object(piece);
  const auto at = reinterpret_cast<std::uintptr_t>(piece.data());
  const auto base = reinterpret_cast<std::uintptr_t>(utf8_.data());
  if (at >= base && at + piece.size() <= base + utf8_.size()) {
    const auto from = static_cast<Py_ssize_t>(at - base);
    return Ref::steal(must(PyUnicode_Substring(str_, from, from + static_cast<Py_ssize_t>(piece.size()))));
  }
  return decoded(piece);
}

Ref TextSlices::make(std::string_view first, std::string_view second) const {
  if (first.empty()) return make(second);
  thread_local std::string joined;
  std::string& buf = joined;
  buf.assign(first);
  buf.append(second);
  struct Trim {
    std::string& buf;
    ~Trim() {
      if (buf.capacity() > kKeepNarrow) std::string().swap(buf);
    }
  } trim{buf};
  return ascii_ ? decoded(buf) : text_object(buf);
}

KeySet::KeySet(std::initializer_list<const char*> texts) : texts_(texts) {
  for (const char* t : texts_) {
    PyObject* k = interned(t);
    keys_.push_back(k);
    hashes_.push_back(PyObject_Hash(k));
  }
}

std::size_t KeySet::find(PyObject* k) const {
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == k) return i;
  // An equal str made elsewhere (not interned): its hash is cached once
  // computed, and a str's hash never raises.
  const Py_hash_t h = PyObject_Hash(k);
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (hashes_[i] == h && PyUnicode_Compare(keys_[i], k) == 0) return i;
  return keys_.size();
}

bool dict_fields(PyObject* dict, const KeySet& keys, PyObject** out) {
  std::fill(out, out + keys.size(), nullptr);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return false;
    const std::size_t i = keys.find(k);
    if (i < keys.size()) out[i] = v;
  }
  return true;
}

float item_to_f32(PyObject* obj) {
  if (Py_IS_TYPE(obj, &PyFloat_Type)) return static_cast<float>(PyFloat_AsDouble(obj));
  // The float protocol may run Python code that drops the caller's last
  // reference to the item: hold it across the call.
  Ref hold = Ref::borrow(obj);
  return to_f32(obj);
}

namespace {

// An exact float keeps its value right after the object header, a list its
// item array right after the sized header, a tuple its items there inline:
// so in every CPython this module builds for. The stable ABI does not
// promise it, so it is checked once against objects made here; a runtime
// that differs is read through the calls instead.
inline double float_value(PyObject* f) noexcept {
  double v;
  std::memcpy(&v, reinterpret_cast<const char*>(f) + sizeof(PyObject), sizeof v);
  return v;
}

inline PyObject* const* list_items(PyObject* list) noexcept {
  PyObject* const* items;
  std::memcpy(&items, reinterpret_cast<const char*>(list) + sizeof(PyVarObject), sizeof items);
  return items;
}

inline PyObject* const* tuple_items(PyObject* tuple) noexcept {
  return reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(tuple) + sizeof(PyVarObject));
}

// Each layout checked on its own: a runtime that differs in one still reads
// the others in place.
struct Layout {
  bool floats = false;
  bool lists = false;
  bool tuples = false;
};

Layout probe_layout() {
  Layout out;
  Ref a = Ref::steal(PyFloat_FromDouble(0.1234375));
  Ref b = Ref::steal(PyFloat_FromDouble(-2.5e300));
  Ref list = Ref::steal(PyList_New(0));
  Ref tuple = a && b ? Ref::steal(PyTuple_Pack(2, a.get(), b.get())) : Ref();
  if (!a || !b || !list || !tuple || PyList_Append(list.get(), a.get()) < 0 || PyList_Append(list.get(), b.get()) < 0) {
    PyErr_Clear();
    return out;
  }
  out.floats = float_value(a.get()) == 0.1234375 && float_value(b.get()) == -2.5e300;
  PyObject* const* l = list_items(list.get());
  PyObject* const* t = tuple_items(tuple.get());
  out.lists = l != nullptr && l[0] == a.get() && l[1] == b.get();
  out.tuples = t[0] == a.get() && t[1] == b.get();
  return out;
}

// How many items ahead of the one read its float object is asked for.
constexpr Py_ssize_t kReadAhead = 8;

const Layout& direct_layout() {
  static const Layout layout = probe_layout();
  return layout;
}

}  // namespace

bool floats_from_exact_sequence(PyObject* seq, std::vector<float>& out) {
  const bool list = PyList_CheckExact(seq);
  if (!list && !PyTuple_CheckExact(seq)) return false;
  Ref hold = Ref::borrow(seq);
  Py_ssize_t n = list ? PyList_Size(seq) : PyTuple_Size(seq);
  // Appended one by one into room made first (grown at least twofold, so
  // many rows into one block stay linear): no pass filling it beforehand.
  auto make_room = [&out](std::size_t more) {
    if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
  };
  make_room(static_cast<std::size_t>(n));
  Py_ssize_t i = 0;
  const Layout& layout = direct_layout();
  const bool direct = list ? layout.lists : layout.tuples;
  while (i < n) {
    if (direct) {
      // Exact floats are read in place: nothing in this run calls Python
      // code. The items are found again after each conversion below.
      PyObject* const* items = list ? list_items(seq) : tuple_items(seq);
      if (layout.floats) {
        // The float objects lie wherever they were made: asking for a few
        // ahead keeps several misses in flight instead of one at a time.
        // The hint sits in the loop itself (g++ drops one in a helper).
        while (i < n && Py_IS_TYPE(items[i], &PyFloat_Type)) {
          if (i + kReadAhead < n) __builtin_prefetch(items[i + kReadAhead]);
          out.push_back(static_cast<float>(float_value(items[i])));
          ++i;
        }
      } else {
        while (i < n && Py_IS_TYPE(items[i], &PyFloat_Type)) {
          out.push_back(static_cast<float>(PyFloat_AsDouble(items[i])));
          ++i;
        }
      }
      if (i == n) break;
    }
    PyObject* item = list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
    out.push_back(item_to_f32(item));
    ++i;
    // The conversion may have run Python code that changed the list: read
    // on to its current length, as its iterator would.
    if (!list) continue;
    if (const Py_ssize_t now = PyList_Size(seq); now != n) {
      n = now;
      if (n > i) make_room(static_cast<std::size_t>(n - i));
    }
  }
  return true;
}

std::size_t float_rows_in_parallel(PyObject* list, vec::FloatRows& rows) {
  const Layout& layout = direct_layout();
  if (!layout.floats || !layout.lists || !layout.tuples) return 0;
  const std::size_t n = rows.size();
  PyObject* const* row_objects = list_items(list);
  float* values = rows.values.data();
  // Rows past the first that fails are not needed: each range stops there.
  std::atomic<std::size_t> first_failed{n};
  // About 16k floats a task: enough to pay for handing it out.
  const std::size_t width = n == 0 ? 1 : std::max<std::size_t>(rows.values.size() / n, 1);
  const std::size_t grain = std::max<std::size_t>(std::size_t{16384} / width, 1);
  par::for_each_range(n, grain, [&](std::size_t range_begin, std::size_t range_end) {
    std::size_t r = range_begin;
    for (; r < range_end && r < first_failed.load(std::memory_order_relaxed); ++r) {
      PyObject* row = row_objects[r];
      PyObject* const* items = Py_IS_TYPE(row, &PyList_Type) ? list_items(row) : tuple_items(row);
      const std::size_t begin = r == 0 ? 0 : rows.ends[r - 1];
      const std::size_t count = rows.ends[r] - begin;
      float* out = values + begin;
      std::size_t i = 0;
      for (; i < count && Py_IS_TYPE(items[i], &PyFloat_Type); ++i) {
        if (i + kReadAhead < count) __builtin_prefetch(items[i + kReadAhead]);
        out[i] = static_cast<float>(float_value(items[i]));
      }
      if (i < count) {
        std::size_t seen = first_failed.load(std::memory_order_relaxed);
        while (r < seen && !first_failed.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
        }
        break;
      }
    }
    rows.norm_range(range_begin, r);
  });
  return first_failed.load(std::memory_order_relaxed);
}

FloatBuffer::FloatBuffer(PyObject* obj) : memoryview_(PyObject_TypeCheck(obj, &PyMemoryView_Type)) {
  if (!PyObject_CheckBuffer(obj)) return;
  if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();  // not a plain array: read item by item instead
    return;
  }
  held_ = true;
  std::string_view format = view_.format ? view_.format : "B";
  // Native or little-endian byte order only (the module runs little-endian).
  if (!format.empty() && (format.front() == '@' || format.front() == '=' || format.front() == '<'))
    format.remove_prefix(1);
  if (view_.len < 0) return;
  if (format == "f" && view_.itemsize == 4) wide_ = false;
  else if (format == "d" && view_.itemsize == 8) wide_ = true;
  else return;
  // A buffer may start anywhere (a NumPy view at a byte offset): only an
  // aligned one is read as floats where it lies.
  aligned_ = reinterpret_cast<std::uintptr_t>(view_.buf) % static_cast<std::uintptr_t>(view_.itemsize) == 0;
  ok_ = true;
}

FloatBuffer::~FloatBuffer() {
  if (held_) PyBuffer_Release(&view_);
}

Py_ssize_t FloatBuffer::dim(int i) const noexcept { return view_.shape ? view_.shape[i] : view_.len / view_.itemsize; }

std::size_t FloatBuffer::count() const noexcept { return static_cast<std::size_t>(view_.len / view_.itemsize); }

void FloatBuffer::append(std::size_t first, std::size_t n, std::vector<float>& out) const {
  const char* src = static_cast<const char*>(view_.buf) + first * static_cast<std::size_t>(view_.itemsize);
  if (aligned_) {
    if (!wide_) {
      const float* from = reinterpret_cast<const float*>(src);
      out.insert(out.end(), from, from + n);
      return;
    }
    const double* from = reinterpret_cast<const double*>(src);
    // resize grows the block geometrically (an exact reserve per row would
    // copy a many-row block once per row).
    const std::size_t base = out.size();
    out.resize(base + n);
    float* dst = out.data() + base;
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(from[i]);
    return;
  }
  // Byte copies and loads: the buffer is not aligned for its items.
  const std::size_t base = out.size();
  out.resize(base + n);
  float* dst = out.data() + base;
  if (!wide_) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(float));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    double v;
    std::memcpy(&v, src + i * sizeof v, sizeof v);
    dst[i] = static_cast<float>(v);
  }
}

bool FloatBuffer::rows_in_place(std::vector<std::span<const float>>& rows) const {
  if (!has_rows() || wide_ || !aligned_) return false;
  const auto n = static_cast<std::size_t>(dim(0));
  const auto width = static_cast<std::size_t>(dim(1));
  const float* base = static_cast<const float*>(view_.buf);
  rows.reserve(rows.size() + n);
  for (std::size_t r = 0; r < n; ++r) rows.emplace_back(base + r * width, width);
  return true;
}

bool floats_from_buffer(PyObject* obj, std::vector<float>& out) {
  const FloatBuffer buf(obj);
  if (!buf.ok() || buf.ndim() != 1) return false;
  buf.append(0, buf.count(), out);
  return true;
}

bool float_rows_from_buffer(PyObject* obj, std::vector<std::vector<float>>& out) {
  const FloatBuffer buf(obj);
  if (!buf.has_rows()) return false;
  const auto rows = static_cast<std::size_t>(buf.dim(0));
  const auto width = static_cast<std::size_t>(buf.dim(1));
  out.reserve(out.size() + rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<float>& row = out.emplace_back();
    buf.append(r * width, width, row);
  }
  return true;
}

Ref floats_to_list(const float* values, std::size_t n) {
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(n))));
  PyObject* raw = list.get();
  for (std::size_t i = 0; i < n; ++i)
    PyList_SetItem(raw, static_cast<Py_ssize_t>(i), must(PyFloat_FromDouble(static_cast<double>(values[i]))));
  return list;
}

}  // namespace qv::py
