#include "py/frame/args.hpp"

#include <cstring>

#include <fmt/format.h>

#include "py/frame/builders.hpp"

namespace qv::py {

Signature::Signature(const char* callable, std::initializer_list<const char*> names, std::size_t required)
    : callable_(callable), names_(names), required_(required) {
  if (names_.size() > kMaxParams) throw qv::InternalFault("signature has too many parameters");
}

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  // CPython's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

Signature::Args Signature::bind(PyObject* args, PyObject* kwargs) const {
  Args out;
  out.sig_ = this;
  const std::size_t n = names_.size();
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(npos) > n) {
    std::string takes = required_ == n ? fmt::format("{}", n) : fmt::format("from {} to {}", required_, n);
    throw_type_error(fmt::format("{}() takes {} positional argument{} but {} {} given", callable_, takes,
                                 n == 1 && required_ == n ? "" : "s", npos, npos == 1 ? "was" : "were"));
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out.slots_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t klen = 0;
      if (!PyUnicode_Check(key)) throw_type_error(fmt::format("{}() keywords must be strings", callable_));
      const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
      if (!k) {
        // A lone surrogate names no parameter; shown escaped.
        PyErr_Clear();
        Ref shown = Ref::steal(PyUnicode_AsEncodedString(key, "utf-8", "backslashreplace"));
        if (!shown) throw_pending();
        throw_type_error(fmt::format("{}() got an unexpected keyword argument '{}'", callable_,
                                     PyBytes_AsString(shown.get())));
      }
      std::size_t idx = n;
      for (std::size_t j = 0; j < n; ++j) {
        if (std::strlen(names_[j]) == static_cast<std::size_t>(klen) && std::memcmp(names_[j], k, klen) == 0) {
          idx = j;
          break;
        }
      }
      if (idx == n) {
        throw_type_error(fmt::format("{}() got an unexpected keyword argument '{}'", callable_,
                                     std::string_view(k, static_cast<std::size_t>(klen))));
      }
      if (out.slots_[idx]) {
        throw_type_error(fmt::format("{}() got multiple values for argument '{}'", callable_, names_[idx]));
      }
      out.slots_[idx] = value;
    }
  }

  std::vector<const char*> missing;
  for (std::size_t j = 0; j < required_; ++j)
    if (!out.slots_[j]) missing.push_back(names_[j]);
  if (!missing.empty()) {
    throw_type_error(fmt::format("{}() missing {} required positional argument{}: {}", callable_, missing.size(),
                                 missing.size() == 1 ? "" : "s", quoted_list(missing)));
  }
  return out;
}

PyErr Signature::Args::argument_error(const char* name, PyErr err) {
  if (!err.is_exactly(PyExc_TypeError)) return err;
  Ref value = err.value();
  std::string text;
  if (PyObject* s = PyObject_Str(value.get())) {
    Py_ssize_t len = 0;
    if (const char* c = PyUnicode_AsUTF8AndSize(s, &len)) text.assign(c, static_cast<std::size_t>(len));
    Py_DECREF(s);
  }
  if (PyErr_Occurred()) {
    PyErr_WriteUnraisable(value.get());
    std::string q = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
    text = q == "<failed to extract type name>" ? "<unprintable object>" : fmt::format("<unprintable {} object>", q);
  }
  std::string msg = fmt::format("argument '{}': {}", name, text);
  Ref made = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", msg.data(), static_cast<Py_ssize_t>(msg.size())));
  if (!made) return PyErr::fetch();
  if (PyObject* cause = PyException_GetCause(value.get())) PyException_SetCause(made.get(), cause);  // steals
  PyErr_Restore(Ref::borrow(PyExc_TypeError).release(), made.release(), nullptr);
  return PyErr::fetch();
}

PyErr Signature::Args::secret_argument_error(const char* name, PyErr err) {
  if (err.is_exactly(PyExc_TypeError)) return argument_error(name, std::move(err));
  Ref value = err.value();
  const std::string type = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
  return PyErr::make(PyExc_ValueError, fmt::format("argument '{}': {} (the value is not shown)", name, type));
}

namespace {

[[noreturn]] void cannot_convert(PyObject* obj, const char* expected) {
  throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), expected);
}

Ref index_of(PyObject* obj) {
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  return Ref::checked(PyNumber_Index(obj));
}

}  // namespace

PyObject* list_arg(const Signature::Args& a, std::size_t i) {
  return a.convert(i, [](PyObject* o) {
    if (!PyList_Check(o)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(o)), "PyList");
    return o;
  });
}

PyObject* dict_arg(const Signature::Args& a, std::size_t i) {
  return a.convert(i, [](PyObject* o) {
    if (!PyDict_Check(o)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(o)), "PyDict");
    return o;
  });
}

std::string_view to_string_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) cannot_convert(obj, "PyString");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) throw_pending();
  return {s, static_cast<std::size_t>(n)};
}

std::string to_string(PyObject* obj) { return std::string(to_string_view(obj)); }

std::uint64_t to_u64(PyObject* obj) {
  Ref i = index_of(obj);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}

std::int64_t to_i64(PyObject* obj) {
  Ref i = index_of(obj);
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) throw_pending();
  return v;
}

std::uint32_t to_u32(PyObject* obj) {
  std::uint64_t v = to_u64(obj);
  if (v > UINT32_MAX) throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

std::uint8_t to_u8(PyObject* obj) {
  Ref i = index_of(obj);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw_pending();
  if (overflow != 0 || v < 0 || v > UINT8_MAX)
    throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint8_t>(v);
}

std::size_t to_usize(PyObject* obj) { return static_cast<std::size_t>(to_u64(obj)); }

double to_f64(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

float to_f32(PyObject* obj) { return static_cast<float>(to_f64(obj)); }

bool to_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  cannot_convert(obj, "PyBool");
}

Ref str_from(std::string_view text) { return text_object(text); }
Ref int_from(std::int64_t v) { return Ref::steal(must(PyLong_FromLongLong(v))); }
Ref uint_from(std::uint64_t v) { return Ref::steal(must(PyLong_FromUnsignedLongLong(v))); }
Ref float_from(double v) { return Ref::steal(must(PyFloat_FromDouble(v))); }
Ref bool_from(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

}  // namespace qv::py
