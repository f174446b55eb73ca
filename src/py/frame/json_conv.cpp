#include "py/frame/json_conv.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/error.hpp"

namespace qv::py {
namespace {

using nlohmann::json;

// Bounds nesting so that deep or self-containing data raises RecursionError
// instead of exhausting the native stack, even under a raised Python limit.
constexpr int kMaxDepth = 2000;

class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > kMaxDepth) {
      --depth_;
      throw_error(PyExc_RecursionError, "maximum recursion depth exceeded while converting to or from JSON");
    }
    if (Py_EnterRecursiveCall(" while converting to or from JSON") != 0) {
      --depth_;
      throw_pending();
    }
  }
  ~DepthGuard() {
    Py_LeaveRecursiveCall();
    --depth_;
  }

 private:
  int& depth_;
};

thread_local int t_depth = 0;
// How much the current conversions made: one a value, one per 16 bytes of text.
thread_local std::size_t t_units = 0;

// Strs made once per conversion, as each distinct text is first met: a
// state or a reply repeats the same keys, and the same short values (roles,
// types, names), in every element of a list. Holds its own copy of each
// text: a caller's view may end with the call.
class StrCache {
 public:
  StrCache() = default;
  ~StrCache() {
    for (const Slot& s : slots_)
      if (s.str) Py_DECREF(s.str);
  }
  StrCache(const StrCache&) = delete;
  StrCache& operator=(const StrCache&) = delete;

  // A new reference to the str of `text`.
  PyObject* get(std::string_view text) {
    if (slots_.empty()) slots_.resize(kFirstSlots);  // none for a lone scalar
    const std::size_t n = text.size();
    // Short texts, the common case, are kept and compared inside the slot
    // as two words: one look at one cache line per probe.
    Words w;
    if (n <= kInline) std::memcpy(w.bytes, text.data(), n);
    const std::uint32_t h = n <= kInline ? hash_words(w, n) : hash_long(text);
    std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.str) break;
      if (s.hash != h || s.len != n) continue;
      const bool same = n <= kInline ? s.text.lo == w.lo && s.text.hi == w.hi
                                     : std::memcmp(bytes_.data() + s.text.lo, text.data(), n) == 0;
      if (same) {
        Py_INCREF(s.str);
        return s.str;
      }
    }
    PyObject* made = str_from(text).release();
    // Bounded: keys made from data (ids as keys) would otherwise grow it
    // without end.
    if (count_ >= kMaxEntries) return made;
    if ((count_ + 1) * 2 > slots_.size()) {
      grow();
      mask = slots_.size() - 1;
      for (i = h & mask; slots_[i].str; i = (i + 1) & mask) {
      }
    }
    Slot& slot = slots_[i];
    slot.str = made;
    slot.hash = h;
    slot.len = static_cast<std::uint32_t>(n);
    if (n <= kInline) {
      slot.text = w;
    } else {
      slot.text.lo = bytes_.size();
      bytes_.append(text);
    }
    ++count_;
    Py_INCREF(made);
    return made;
  }

 private:
  static constexpr std::size_t kFirstSlots = 16;
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kInline = 16;

  union Words {
    struct {
      std::uint64_t lo, hi;
    };
    char bytes[16];
    Words() : lo(0), hi(0) {}
  };

  struct Slot {
    PyObject* str = nullptr;
    std::uint32_t hash = 0;
    std::uint32_t len = 0;
    Words text;  // the text itself, or (lo) where it starts in bytes_
  };

  static std::uint32_t mix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  static std::uint32_t hash_words(const Words& w, std::size_t n) noexcept {
    return mix((w.lo * 0x9E3779B97F4A7C15ull) ^ (w.hi + n) * 0xC4CEB9FE1A85EC53ull);
  }
  static std::uint32_t hash_long(std::string_view t) noexcept {
    std::uint64_t h = t.size();
    const char* p = t.data();
    std::size_t n = t.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return mix(h ^ w);
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.str) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].str) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::string bytes_;
  std::size_t count_ = 0;
};

// Keys apart from values, so that values seen once (ids) cannot crowd the
// keys out of their bound.
struct StrMemo {
  StrCache keys;
  StrCache values;
};

// Values up to this length are looked up: longer texts seldom repeat.
constexpr std::size_t kMemoValueLength = 16;

// The tree is walked with the lock held and no Python code running, so
// references are counted here directly; the containers under construction
// are owned by Refs only for unwinding. A tree taken by value (J not const)
// is emptied as it goes: each container is freed while still in cache, and
// the tree's own destructor, a second walk over all of it, finds nothing.
template <class J>
PyObject* to_py(J& v, int& depth, StrMemo& memo);

// Strings and containers hang off their slot in memory of their own.
inline void prefetch_target(const json& v) noexcept {
  switch (v.type()) {
    case json::value_t::string: __builtin_prefetch(v.get_ptr<const json::string_t*>()); break;
    case json::value_t::array: __builtin_prefetch(v.get_ptr<const json::array_t*>()); break;
    case json::value_t::object: __builtin_prefetch(v.get_ptr<const json::object_t*>()); break;
    default: break;
  }
}

template <class J>
PyObject* array_to_py(J& v, int& depth, StrMemo& memo) {
  auto& arr = v.template get_ref<std::conditional_t<std::is_const_v<J>, const json::array_t&, json::array_t&>>();
  // Sized up front; the slots not yet filled are NULL, which the list's
  // deallocation accepts should a conversion fail half-way.
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(arr.size()))));
  PyObject* raw = list.get();
  const std::size_t n = arr.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 < n) prefetch_target(arr[i + 2]);
    PyList_SetItem(raw, static_cast<Py_ssize_t>(i), to_py(arr[i], depth, memo));
  }
  if constexpr (!std::is_const_v<J>) arr.clear();
  return list.release();
}

template <class J>
PyObject* object_to_py(J& v, int& depth, StrMemo& memo) {
  auto& obj = v.template get_ref<std::conditional_t<std::is_const_v<J>, const json::object_t&, json::object_t&>>();
  Ref dict = Ref::steal(must(PyDict_New()));
  PyObject* raw = dict.get();
  for (auto it = obj.begin(); it != obj.end();) {
    auto& [k, item] = *it;
    // The members lie apart in memory: the next one is fetched while this
    // one is converted.
    if (++it != obj.end()) {
      __builtin_prefetch(&*it);
      prefetch_target(it->second);
    }
    Ref value = Ref::steal(to_py(item, depth, memo));
    Ref key = Ref::steal(memo.keys.get(k));
    if (PyDict_SetItem(raw, key.get(), value.get()) < 0) throw_pending();
  }
  if constexpr (!std::is_const_v<J>) obj.clear();
  return dict.release();
}

PyObject* int_object(std::uint64_t u) {
  return must(u <= static_cast<std::uint64_t>(INT64_MAX) ? PyLong_FromLongLong(static_cast<long long>(u))
                                                         : PyLong_FromUnsignedLongLong(u));
}

template <class J>
PyObject* to_py(J& v, int& depth, StrMemo& memo) {
  switch (v.type()) {
    case json::value_t::null: Py_INCREF(Py_None); return Py_None;
    case json::value_t::boolean: {
      PyObject* b = v.template get<bool>() ? Py_True : Py_False;
      Py_INCREF(b);
      return b;
    }
    case json::value_t::number_unsigned: return int_object(v.template get<std::uint64_t>());
    case json::value_t::number_integer: return must(PyLong_FromLongLong(v.template get<std::int64_t>()));
    case json::value_t::number_float: return must(PyFloat_FromDouble(v.template get<double>()));
    case json::value_t::string: {
      const std::string& t = v.template get_ref<const std::string&>();
      if (t.size() <= kMemoValueLength) return memo.values.get(t);
      return str_from(t).release();
    }
    case json::value_t::array: {
      DepthGuard g(depth);
      return array_to_py(v, depth, memo);
    }
    case json::value_t::object: {
      DepthGuard g(depth);
      return object_to_py(v, depth, memo);
    }
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  throw qv::InternalFault("unexpected JSON value kind");
}

template <class J>
Ref tree_to_py(J& value) {
  StrMemo memo;
  if (!value.is_structured()) return Ref::steal(to_py(value, t_depth, memo));
  // Building a large tree of fresh containers would otherwise run the cyclic
  // collector over and over; nothing built here can form a cycle, and no
  // Python code runs meanwhile.
  GcPause pause;
  return Ref::steal(to_py(value, t_depth, memo));
}

bool is_numpy_bool_type(PyObject* type) {
  Ref mod = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* m = PyUnicode_Check(mod.get()) ? PyUnicode_AsUTF8AndSize(mod.get(), &n) : nullptr;
  if (!m || std::string_view(m, n) != "numpy") {
    PyErr_Clear();
    return false;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  const char* s = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return false;
  }
  std::string_view sv(s, n);
  return sv == "bool_" || sv == "bool";
}

// Attempts that fail leave no exception behind; the next attempt is made.
bool try_numpy_bool(PyObject* obj, json& out) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  if (!is_numpy_bool_type(type)) return false;
  Ref fn = Ref::steal(PyObject_GetAttrString(type, "__bool__"));
  if (!fn) {
    PyErr_Clear();
    return false;
  }
  Ref r = Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), obj, nullptr));
  if (!r || !PyBool_Check(r.get())) {
    PyErr_Clear();
    return false;
  }
  out = r.get() == Py_True;
  return true;
}

bool try_int(PyObject* obj, json& out) {
  Ref idx;
  PyObject* as_long = obj;
  if (!PyLong_Check(obj)) {
    idx = Ref::steal(PyNumber_Index(obj));
    if (!idx) {
      PyErr_Clear();
      return false;
    }
    as_long = idx.get();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(as_long, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  if (v >= 0) out = static_cast<std::uint64_t>(v);
  else out = static_cast<std::int64_t>(v);
  return true;
}

bool try_float(PyObject* obj, json& out) {
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = std::isfinite(d) ? json(d) : json(nullptr);
  return true;
}

bool try_str(PyObject* obj, json& out) {
  if (!PyUnicode_Check(obj)) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  t_units += static_cast<std::size_t>(n) >> 4;
  // A string already in place keeps its buffer.
  if (out.is_string()) out.get_ref<json::string_t&>().assign(s, static_cast<std::size_t>(n));
  else out = std::string(s, static_cast<std::size_t>(n));
  return true;
}

json str_of(PyObject* obj) {
  Ref s = Ref::checked(PyObject_Str(obj));
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!c) throw_pending();
  return json(std::string(c, static_cast<std::size_t>(n)));
}

void to_json(PyObject* obj, json& out, int& depth);

// Values whose conversion runs no Python code and raises nothing, so nothing
// can drop the caller's last reference to them meanwhile. (A str with a lone
// surrogate or a huge int raises, and making the exception may start a
// collection that runs a __del__.)
inline bool runs_no_code(PyObject* obj) noexcept {
  return PyFloat_CheckExact(obj) || obj == Py_None || PyBool_Check(obj);
}

inline void item_to_json(PyObject* item, json& out, int& depth) {
  if (runs_no_code(item)) return to_json(item, out, depth);
  Ref hold = Ref::borrow(item);
  to_json(item, out, depth);
}

// Into an array already in `out`, its items are written over in place.
void list_to_json(PyObject* list, json& out, int& depth) {
  if (!out.is_array()) out = json::array();
  auto& arr = out.get_ref<json::array_t&>();
  const Py_ssize_t n = PyList_Size(list);
  if (arr.size() > static_cast<std::size_t>(n)) arr.resize(static_cast<std::size_t>(n));
  arr.reserve(static_cast<std::size_t>(n));
  std::size_t made = 0;
  // An item's own code may shrink the list: its length is read each round.
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    // The items lie apart in memory: the next one is fetched while this one
    // is converted.
    if (i + 1 < n && i + 1 < PyList_Size(list)) __builtin_prefetch(PyList_GetItem(list, i + 1));
    json& slot = made < arr.size() ? arr[made] : arr.emplace_back();
    ++made;
    item_to_json(PyList_GetItem(list, i), slot, depth);
  }
  if (arr.size() > made) arr.resize(made);
}

// True when `obj` holds exactly the keys of `dict`, all exact strs (so no
// two spell the same text). Runs no Python code.
bool same_keys(PyObject* dict, const json::object_t& obj, Py_ssize_t size) {
  if (obj.size() != static_cast<std::size_t>(size)) return false;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    Py_ssize_t n = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &n);
    if (!k) {
      PyErr_Clear();  // raised again, in order, by the full conversion
      return false;
    }
    if (obj.find(std::string_view(k, static_cast<std::size_t>(n))) == obj.end()) return false;
  }
  return true;
}

// Into an object already in `out` with the same keys, the values are
// written over in place; any other object is made anew.
void dict_to_json(PyObject* dict, json& out, int& depth) {
  const Py_ssize_t size = PyDict_Size(dict);
  const bool reuse = out.is_object() && same_keys(dict, out.get_ref<const json::object_t&>(), size);
  if (!reuse) out = json::object();
  auto& obj = out.get_ref<json::object_t&>();
  Py_ssize_t remaining = size;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (;;) {
    if (PyDict_Size(dict) != size) throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    if (--remaining < 0) throw_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
    if (!PyUnicode_Check(key)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(key)), "PyString");
    Py_ssize_t n = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &n);
    if (!k) throw_pending();
    if (reuse) {
      // A value's code may have changed the keys since they were compared.
      auto found = obj.find(std::string_view(k, static_cast<std::size_t>(n)));
      if (found == obj.end()) throw_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
      item_to_json(value, found->second, depth);
      continue;
    }
    // The key's text is copied into the member before the value's code can
    // run; the hint makes already sorted keys cheap. Two str subclass keys
    // can still spell the same text: the later one's value wins.
    auto it = obj.emplace_hint(obj.end(), std::piecewise_construct,
                               std::forward_as_tuple(k, static_cast<std::size_t>(n)), std::forward_as_tuple());
    item_to_json(value, it->second, depth);
  }
  // A key left unvisited would keep the last conversion's value.
  if (reuse && remaining != 0) throw_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
}

// A list or dict (a subclass too), one level deeper.
void nested_to_json(PyObject* obj, bool list, json& out, int& depth) {
  DepthGuard g(depth);
  if (list) list_to_json(obj, out, depth);
  else dict_to_json(obj, out, depth);
}

void to_json(PyObject* obj, json& out, int& depth) {
  ++t_units;
  // Exact built-in types first: the common case costs one pointer test.
  if (obj == Py_None) {
    out = nullptr;
    return;
  }
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return;
  }
  if (PyUnicode_CheckExact(obj)) {
    if (!try_str(obj, out)) out = str_of(obj);  // lone surrogates: fails again with UnicodeEncodeError
    return;
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v >= 0) out = static_cast<std::uint64_t>(v);
      else out = static_cast<std::int64_t>(v);
      return;
    }
    double d = PyFloat_AsDouble(obj);  // beyond 64 bits: a float, or its text when too large
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      out = str_of(obj);
      return;
    }
    out = std::isfinite(d) ? json(d) : json(nullptr);
    return;
  }
  if (PyFloat_CheckExact(obj)) {
    const double d = PyFloat_AsDouble(obj);
    out = std::isfinite(d) ? json(d) : json(nullptr);
    return;
  }
  if (PyList_CheckExact(obj)) return nested_to_json(obj, true, out, depth);
  if (PyDict_CheckExact(obj)) return nested_to_json(obj, false, out, depth);

  if (try_numpy_bool(obj, out)) return;
  if (try_int(obj, out)) return;
  if (try_float(obj, out)) return;
  if (try_str(obj, out)) return;
  if (PyList_Check(obj)) return nested_to_json(obj, true, out, depth);
  if (PyDict_Check(obj)) return nested_to_json(obj, false, out, depth);
  out = str_of(obj);
}

class PySink final : public qv::json::Sink {
 public:
  Ref take() { return std::move(values_.back()); }

  void null() override { values_.push_back(none()); }
  void boolean(bool b) override { values_.push_back(bool_from(b)); }
  void unsigned_number(std::uint64_t u) override {
    values_.push_back(u <= static_cast<std::uint64_t>(INT64_MAX) ? int_from(static_cast<std::int64_t>(u)) : uint_from(u));
  }
  void signed_number(std::int64_t i) override { values_.push_back(int_from(i)); }
  void float_number(double f) override { values_.push_back(float_from(f)); }
  void discarded() override { values_.push_back(none()); }
  void string(std::string_view s) override { values_.push_back(str_from(s)); }
  void begin_array() override { marks_.push_back(values_.size()); }
  void end_array() override {
    const std::size_t base = marks_.back();
    marks_.pop_back();
    const std::size_t n = values_.size() - base;
    Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(n))));
    for (std::size_t k = 0; k < n; ++k) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), values_[base + k].release());
    values_.resize(base);
    values_.push_back(std::move(list));
  }
  void begin_object() override { marks_.push_back(values_.size()); }
  void key(std::string_view k) override { keys_.emplace_back(k); }
  void end_object() override {
    const std::size_t base = marks_.back();
    marks_.pop_back();
    const std::size_t n = values_.size() - base;
    const std::size_t kbase = keys_.size() - n;
    // The order and the last-one-wins rule of the parsed tree's keys:
    // byte-wise, stable, over the members' positions.
    order_.resize(n);
    for (std::size_t k = 0; k < n; ++k) order_[k] = static_cast<std::uint32_t>(k);
    auto by_key = [&](std::uint32_t a, std::uint32_t b) {
      const std::string& x = keys_[kbase + a];
      const std::string& y = keys_[kbase + b];
      const std::size_t m = std::min(x.size(), y.size());
      for (std::size_t k = 0; k < m; ++k)
        if (x[k] != y[k]) return static_cast<unsigned char>(x[k]) < static_cast<unsigned char>(y[k]);
      return x.size() < y.size();
    };
    if (n > 32) {
      std::stable_sort(order_.begin(), order_.end(), by_key);
    } else {
      // Most objects are small: a stable insertion sort needs no buffer.
      for (std::size_t k = 1; k < n; ++k)
        for (std::size_t j = k; j > 0 && by_key(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
    }
    Ref dict = Ref::steal(must(PyDict_New()));
    for (std::size_t k = 0; k < n; ++k) {
      const std::string& name = keys_[kbase + order_[k]];
      if (k + 1 < n && keys_[kbase + order_[k + 1]] == name) continue;
      PyObject* key = key_cache_.get(name);
      const int rc = PyDict_SetItem(dict.get(), key, values_[base + order_[k]].get());
      Py_DECREF(key);
      if (rc < 0) throw_pending();
    }
    keys_.resize(kbase);
    values_.resize(base);
    values_.push_back(std::move(dict));
  }

 private:
  std::vector<Ref> values_;
  std::vector<std::size_t> marks_;
  std::vector<std::string> keys_;
  std::vector<std::uint32_t> order_;
  StrCache key_cache_;
};

}  // namespace

Ref json_text_to_py(std::string_view text) {
  // As in json_to_py: no cycles can form, so the collector stays out.
  GcPause pause;
  PySink sink;
  qv::json::parse_into(text, sink);
  return sink.take();
}

Ref json_to_py(const nlohmann::json& value) { return tree_to_py(value); }

Ref json_to_py(nlohmann::json&& value) { return tree_to_py(value); }

nlohmann::json py_dict_to_json_object(PyObject* dict) {
  json out;
  dict_to_json(dict, out, t_depth);
  return out;
}

namespace {

// The tree kept for the calling thread, and whether a conversion holds it.
struct KeptTree {
  json tree;
  bool busy = false;
};
thread_local KeptTree t_kept;

// Past this much (values, and 16-byte runs of text) the tree is freed after
// use rather than kept: one large context must not stay resident.
constexpr std::size_t kKeepUnits = std::size_t{1} << 18;

}  // namespace

ReusedJsonObject::ReusedJsonObject(PyObject* dict) {
  if (!t_kept.busy) {
    t_kept.busy = true;
    held_ = true;
    tree_ = &t_kept.tree;
  } else {
    tree_ = &own_;
  }
  t_units = 0;
  try {
    dict_to_json(dict, *tree_, t_depth);
  } catch (...) {
    release();
    throw;
  }
}

ReusedJsonObject::~ReusedJsonObject() { release(); }

void ReusedJsonObject::release() noexcept {
  if (!held_) return;
  held_ = false;
  if (t_units > kKeepUnits) {
    qv::json::dispose(t_kept.tree);
    t_kept.tree = nullptr;
  }
  t_kept.busy = false;
}

nlohmann::json py_to_json(PyObject* obj) {
  json out;
  to_json(obj, out, t_depth);
  return out;
}

Ref py_json_loads(PyObject* json_module, std::string text) {
  Ref name = str_from("loads");
  Ref arg = str_from(text);
  text.clear();
  Ref args = Ref::steal(must(PyTuple_New(1)));
  if (PyTuple_SetItem(args.get(), 0, arg.release()) < 0) throw_api_failure();
  Ref fn = Ref::checked(PyObject_GetAttr(json_module, name.get()));
  return Ref::checked(PyObject_Call(fn.get(), args.get(), nullptr));
}

}  // namespace qv::py
