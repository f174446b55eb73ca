#include "py/frame/json_conv.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/reader.hpp"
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

Ref to_py(const json& v);

Ref array_to_py(const json& v) {
  // Sized up front; the slots not yet filled are NULL, which the list's
  // deallocation accepts should a conversion fail half-way.
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  Py_ssize_t i = 0;
  for (const json& item : v) {
    if (PyList_SetItem(list.get(), i++, to_py(item).release()) < 0) throw_pending();
  }
  return list;
}

// Key strings made once per conversion: states repeat the same keys in
// every element of a list.
thread_local std::unordered_map<std::string_view, Ref>* t_keys = nullptr;

Ref key_str(const std::string& key) {
  if (t_keys) {
    auto it = t_keys->find(key);
    if (it != t_keys->end()) return it->second.clone();
    Ref made = str_from(key);
    if (t_keys->size() < 4096) t_keys->emplace(key, made.clone());
    return made;
  }
  return str_from(key);
}

Ref object_to_py(const json& v) {
  Ref dict = Ref::steal(must(PyDict_New()));
  const auto& obj = v.get_ref<const json::object_t&>();
  for (const auto& [k, item] : obj) {
    Ref value = to_py(item);
    Ref key = key_str(k);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_pending();
  }
  return dict;
}

Ref to_py(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return none();
    case json::value_t::boolean: return bool_from(v.get<bool>());
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      return u <= static_cast<std::uint64_t>(INT64_MAX) ? int_from(static_cast<std::int64_t>(u)) : uint_from(u);
    }
    case json::value_t::number_integer: return int_from(v.get<std::int64_t>());
    case json::value_t::number_float: return float_from(v.get<double>());
    case json::value_t::string: return str_from(v.get_ref<const std::string&>());
    case json::value_t::array: {
      DepthGuard g(t_depth);
      return array_to_py(v);
    }
    case json::value_t::object: {
      DepthGuard g(t_depth);
      return object_to_py(v);
    }
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  throw qv::InternalFault("unexpected JSON value kind");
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
  out = std::string(s, static_cast<std::size_t>(n));
  return true;
}

json list_to_json(PyObject* list) {
  json arr = json::array();
  Py_ssize_t n = PyList_Size(list);
  arr.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed
    Ref hold = Ref::borrow(item);              // item code may shrink the list
    arr.push_back(py_to_json(item));
  }
  return arr;
}

json str_of(PyObject* obj) {
  Ref s = Ref::checked(PyObject_Str(obj));
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!c) throw_pending();
  return json(std::string(c, static_cast<std::size_t>(n)));
}

// Python objects built from the reader's events: finished values wait on
// one stack until their container ends, members' keys on another.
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
      if (PyDict_SetItem(dict.get(), cached_key(name).get(), values_[base + order_[k]].get()) < 0) throw_pending();
    }
    keys_.resize(kbase);
    values_.resize(base);
    values_.push_back(std::move(dict));
  }

 private:
  // Key strings made once per document: replies repeat the same keys in
  // every element of a list.
  Ref cached_key(const std::string& key) {
    if (auto it = key_cache_.find(key); it != key_cache_.end()) return it->second.clone();
    Ref made = str_from(key);
    if (key_cache_.size() < 4096) key_cache_.emplace(key, made.clone());
    return made;
  }

  std::vector<Ref> values_;
  std::vector<std::size_t> marks_;
  std::vector<std::string> keys_;
  std::vector<std::uint32_t> order_;
  std::unordered_map<std::string, Ref> key_cache_;
};

}  // namespace

Ref json_text_to_py(std::string_view text) {
  // As in json_to_py: no cycles can form, so the collector stays out.
  GcPause pause;
  PySink sink;
  qv::json::parse_into(text, sink);
  return sink.take();
}

Ref json_to_py(const nlohmann::json& value) {
  if (t_keys || !value.is_structured()) return to_py(value);
  std::unordered_map<std::string_view, Ref> keys;
  t_keys = &keys;
  // Building a large tree of fresh containers would otherwise run the cyclic
  // collector over and over; nothing built here can form a cycle, and no
  // Python code runs meanwhile.
  GcPause pause;
  struct Scope {
    ~Scope() { t_keys = nullptr; }
  } scope;
  return to_py(value);
}

nlohmann::json py_dict_to_json_object(PyObject* dict) {
  json out = json::object();
  auto& obj = out.get_ref<json::object_t&>();
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t remaining = size;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (;;) {
    if (PyDict_Size(dict) != size) throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    if (--remaining < 0) throw_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
    if (!PyUnicode_Check(key)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(key)), "PyString");
    Ref hold_key = Ref::borrow(key), hold_value = Ref::borrow(value);
    Py_ssize_t n = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &n);
    if (!k) throw_pending();
    json v = py_to_json(value);
    // The hint makes already sorted keys cheap. Two str subclass keys can
    // still spell the same text: the later one wins.
    const std::size_t before = obj.size();
    auto it = obj.try_emplace(obj.end(), std::string(k, static_cast<std::size_t>(n)), std::move(v));
    if (obj.size() == before) it->second = std::move(v);
  }
  return out;
}

nlohmann::json py_to_json(PyObject* obj) {
  // Exact built-in types first: the common case costs one pointer test.
  if (obj == Py_None) return nullptr;
  if (PyBool_Check(obj)) return obj == Py_True;
  if (PyUnicode_CheckExact(obj)) {
    json out;
    if (try_str(obj, out)) return out;
    return str_of(obj);  // lone surrogates: fails again with UnicodeEncodeError
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return static_cast<std::int64_t>(v);
    }
    double d = PyFloat_AsDouble(obj);  // beyond 64 bits: a float, or its text when too large
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return str_of(obj);
    }
    return std::isfinite(d) ? json(d) : json(nullptr);
  }
  if (PyFloat_CheckExact(obj)) {
    double d = PyFloat_AsDouble(obj);
    return std::isfinite(d) ? json(d) : json(nullptr);
  }
  if (PyList_CheckExact(obj)) {
    DepthGuard g(t_depth);
    return list_to_json(obj);
  }
  if (PyDict_CheckExact(obj)) {
    DepthGuard g(t_depth);
    return py_dict_to_json_object(obj);
  }

  json out;
  if (try_numpy_bool(obj, out)) return out;
  if (try_int(obj, out)) return out;
  if (try_float(obj, out)) return out;
  if (try_str(obj, out)) return out;
  if (PyList_Check(obj)) {
    DepthGuard g(t_depth);
    return list_to_json(obj);
  }
  if (PyDict_Check(obj)) {
    DepthGuard g(t_depth);
    return py_dict_to_json_object(obj);
  }
  return str_of(obj);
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
