#include "py/frame/error.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/error.hpp"
#include "rt/escape.hpp"

namespace qv::py {

namespace {

// Native texts may hold bytes that are not UTF-8 (a server's error body);
// they are shown with replacement characters rather than lost.
PyObject* text_object(const char* data, std::size_t size) {
  return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace");
}

void set_with_text(PyObject* type, const char* data, std::size_t size) {
  PyObject* s = text_object(data, size);
  if (!s) return;  // its error is pending
  PyErr_SetObject(type, s);
  Py_DECREF(s);
}

}  // namespace

Ref Ref::checked(PyObject* p) {
  if (!p) throw PyErr::fetch();
  return Ref(p);
}

PyErr PyErr::fetch() {
  PyErr e;
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) {
    e.type_ = Ref::borrow(PyExc_SystemError);
    e.lazy_message_ = "attempted to fetch exception but none was set";
    e.lazy_ = true;
    return e;
  }
  e.type_ = Ref::steal(t);
  e.value_ = Ref::steal(v);
  e.tb_ = Ref::steal(tb);
  return e;
}

PyErr PyErr::make(PyObject* type, std::string message) {
  PyErr e;
  e.type_ = Ref::borrow(type);
  e.lazy_message_ = std::move(message);
  e.lazy_ = true;
  return e;
}

PyErr PyErr::wrong_class(PyObject* got_type, const char* expected) {
  PyErr e;
  e.type_ = Ref::borrow(PyExc_TypeError);
  // Holds the offending type, not the object; the text is formed on demand.
  e.value_ = Ref::borrow(got_type);
  e.expected_ = expected;
  e.lazy_ = true;
  return e;
}

std::string type_qualname(PyObject* type) {
  PyObject* q = PyObject_GetAttrString(type, "__qualname__");
  if (!q) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  std::string out = "<failed to extract type name>";
  if (PyUnicode_Check(q)) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(q, &n)) out.assign(s, static_cast<size_t>(n));
    else PyErr_Clear();
  }
  Py_DECREF(q);
  return out;
}

void PyErr::normalize() {
  if (expected_) {
    std::string msg = "'" + type_qualname(value_.get()) + "' object cannot be converted to '" + expected_ + "'";
    expected_ = nullptr;
    value_ = nullptr;
    lazy_message_ = std::move(msg);
  }
  if (lazy_) {
    // A fetched exception without a value (PyErr_SetNone) is normalised by
    // the interpreter below, with no arguments.
    lazy_ = false;
    PyObject* v = nullptr;
    if (Ref text = Ref::steal(text_object(lazy_message_.data(), lazy_message_.size())))
      v = PyObject_CallFunctionObjArgs(type_.get(), text.get(), nullptr);
    if (!v) {
      // Creating the exception itself failed: carry that failure instead.
      PyObject *t = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      type_ = Ref::steal(t);
      tb_ = Ref::steal(tb);
    }
    value_ = Ref::steal(v);
    lazy_message_.clear();
  }
  PyObject *t = type_.release(), *v = value_.release(), *tb = tb_.release();
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  type_ = Ref::steal(t);
  value_ = Ref::steal(v);
  tb_ = Ref::steal(tb);
}

void PyErr::restore() {
  if (lazy_) normalize();
  PyErr_Restore(type_.release(), value_.release(), tb_.release());
}

bool PyErr::is_exactly(PyObject* type) const { return type_.get() == type; }

bool PyErr::matches(PyObject* type) const {
  return type_ && PyErr_GivenExceptionMatches(type_.get(), type);
}

Ref PyErr::value() {
  normalize();
  return value_.clone();
}

std::string PyErr::message() {
  normalize();  // a fetched value may still be the raw argument, e.g. a tuple
  PyObject* s = PyObject_Str(value_.get());
  if (!s) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = c ? std::string(c, static_cast<size_t>(n)) : std::string("<unprintable object>");
  if (!c) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

std::string PyErr::describe() {
  std::string msg = message();
  return type_qualname(type_.get()) + ": " + msg;
}

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "quorvane.InternalFault",
        "Raised when a broken invariant inside quorvane stops a call. It derives from BaseException "
        "so that ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_fault(const char* message) {
  PyObject* type = internal_fault_type();
  if (!type) return;  // creating the type failed; its error is pending
  set_with_text(type, message, std::strlen(message));
}

void escape_unless_error(PyErr& e) {
  if (e.matches(PyExc_Exception)) return;
  std::exception_ptr inner;
  try {
    throw std::move(e);
  } catch (...) {
    inner = std::current_exception();
  }
  throw rt::Escape(std::move(inner));
}

void clear_unless_escape() {
  PyErr e = PyErr::fetch();
  escape_unless_error(e);
}

void set_python_error_from_current() noexcept {
  try {
    throw;
  } catch (const rt::Escape& e) {
    try {
      std::rethrow_exception(e.inner);
    } catch (...) {
      set_python_error_from_current();
    }
  } catch (PyErr& e) {
    e.restore();
  } catch (const qv::Error& e) {
    const std::string& text = e.display();
    set_with_text(PyExc_RuntimeError, text.data(), text.size());
  } catch (const qv::InternalFault& e) {
    raise_internal_fault(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: a size that came
    // from input, not a broken invariant.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown internal fault");
  }
}

void throw_error(PyObject* type, std::string message) { throw PyErr::make(type, std::move(message)); }
void throw_type_error(std::string message) { throw_error(PyExc_TypeError, std::move(message)); }
void throw_value_error(std::string message) { throw_error(PyExc_ValueError, std::move(message)); }
void throw_pending() { throw PyErr::fetch(); }

void throw_api_failure() {
  if (PyErr_Occurred()) PyErr_Print();
  throw qv::InternalFault("Python API call failed");
}

PyObject* must(PyObject* p) {
  if (!p) throw_api_failure();
  return p;
}

}  // namespace qv::py
