#include "py/frame/json_conv.hpp"

#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "json/reader.hpp"
#include "py/frame/args.hpp"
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

// Key strings made once per document; owned here, since the reader's key
// texts do not outlive their object.
using KeyCache = std::unordered_map<std::string, Ref>;

Ref cached_key(KeyCache& cache, const std::string& key) {
  if (auto it = cache.find(key); it != cache.end()) return it->second.clone();
  Ref made = str_from(key);
  if (cache.size() < 4096) cache.emplace(key, made.clone());
  return made;
}

Ref text_value_to_py(qv::json::Reader& r, KeyCache& keys) {
  using qv::json::Kind;
  switch (r.peek()) {
    case Kind::String: return str_from(r.string());
    case Kind::Array: {
      Ref list = Ref::steal(must(PyList_New(0)));
      r.seq("a sequence", [&](qv::json::SeqAccess& seq) {
        while (seq.next()) {
          Ref item = text_value_to_py(r, keys);
          if (PyList_Append(list.get(), item.get()) < 0) throw_pending();
        }
      });
      return list;
    }
    case Kind::Object: {
      std::vector<std::pair<std::string, Ref>> members;
      members.reserve(8);
      r.map("a map", [&](qv::json::MapAccess& m) {
        while (auto key = m.next_key()) {
          std::string name(*key);
          members.emplace_back(std::move(name), text_value_to_py(r, keys));
        }
      });
      // The order and the last-one-wins rule of the parsed tree's keys.
      // Byte-wise, as the tree orders keys; keys are short, so an inline loop
      // beats a library call.
      auto by_key = [](const auto& a, const auto& b) {
        const std::string& x = a.first;
        const std::string& y = b.first;
        const std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i)
          if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
        return x.size() < y.size();
      };
      if (members.size() > 32) {
        std::stable_sort(members.begin(), members.end(), by_key);
      } else {
        // Most objects are small: a stable insertion sort needs no buffer.
        for (std::size_t i = 1; i < members.size(); ++i)
          for (std::size_t j = i; j > 0 && by_key(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
      }
      Ref dict = Ref::steal(must(PyDict_New()));
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (PyDict_SetItem(dict.get(), cached_key(keys, members[i].first).get(), members[i].second.get()) < 0)
          throw_pending();
      }
      return dict;
    }
    default: return to_py(r.value());  // null, booleans, numbers
  }
}

}  // namespace

Ref json_text_to_py(std::string_view text) {
  // As in json_to_py: no cycles can form, so the collector stays out.
  struct Scope {
    int gc_was_enabled = PyGC_Disable();
    ~Scope() {
      if (gc_was_enabled) PyGC_Enable();
    }
  } scope;
  KeyCache keys;
  qv::json::TextReader r(text);
  Ref value = text_value_to_py(r, keys);
  r.finish();
  return value;
}

Ref json_to_py(const nlohmann::json& value) {
  if (t_keys || !value.is_structured()) return to_py(value);
  std::unordered_map<std::string_view, Ref> keys;
  t_keys = &keys;
  // Building a large tree of fresh containers would otherwise run the cyclic
  // collector over and over; nothing built here can form a cycle, and no
  // Python code runs meanwhile.
  struct Scope {
    int gc_was_enabled = PyGC_Disable();
    ~Scope() {
      t_keys = nullptr;
      if (gc_was_enabled) PyGC_Enable();
    }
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
