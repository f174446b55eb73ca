// Python exceptions carried through C++ code, and the mapping of every C++
// failure onto a Python exception at the boundary.
#pragma once

#include <exception>
#include <string>

#include "core/error.hpp"
#include "py/frame/ref.hpp"

namespace qv::py {

// A Python exception as a C++ exception. Either fetched from the interpreter
// (type, value, traceback), or made lazily from a type and a message, or the
// wrong-class error whose text is formed only when it is raised.
class PyErr : public std::exception {
 public:
  // Takes the pending exception; when none is pending (a failure reported
  // without one) a SystemError takes its place. Needs the lock.
  static PyErr fetch();
  // A new exception of `type` (a borrowed built-in exception type) with `message`.
  static PyErr make(PyObject* type, std::string message);
  // "'{got}' object cannot be converted to '{expected}'".
  static PyErr wrong_class(PyObject* got_type, const char* expected);

  PyErr(PyErr&&) noexcept = default;
  PyErr& operator=(PyErr&&) noexcept = default;

  const char* what() const noexcept override { return "Python exception"; }

  // Sets this exception as the interpreter's pending one. Needs the lock.
  void restore();
  // Whether the exception's type is `type` itself (no subclass). Needs the lock.
  bool is_exactly(PyObject* type) const;
  bool matches(PyObject* type) const;
  // The exception object, normalised. Needs the lock.
  Ref value();
  // "Type: message" for internal-fault texts. Needs the lock.
  std::string describe();
  // str() of the exception (the message). Needs the lock.
  std::string message();

 private:
  PyErr() = default;
  void normalize();

  Ref type_, value_, tb_;
  std::string lazy_message_;  // when value_ is not made yet
  bool lazy_ = false;         // made here, not fetched: value_ comes from lazy_message_
  const char* expected_ = nullptr;  // wrong-class form
};

// The module's internal-fault exception type: derived from BaseException and
// added to no module. Needs the lock.
PyObject* internal_fault_type();
// Sets the internal-fault exception with `message` as pending.
void raise_internal_fault(const char* message);

// Sets the Python exception that corresponds to the C++ exception being
// handled: PyErr as itself, qv::Error as RuntimeError with its display text,
// std::bad_alloc and std::length_error (a size no container can hold) as
// MemoryError, qv::InternalFault and every other failure as the internal
// fault.
void set_python_error_from_current() noexcept;

// Runs a body entered from Python and maps whatever it throws. Python code
// the body calls that the interpreter unwinds as it finalizes (a thread that
// wanted the lock back too late) parks the thread here: no frame of ours
// may end that unwinding, nor can it be mapped.
template <class F>
PyObject* guard(F&& body) noexcept {
  PyEntry entry;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_thread();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
}

template <class F>
Py_ssize_t guard_ssize(F&& body) noexcept {
  PyEntry entry;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_thread();
  } catch (...) {
    set_python_error_from_current();
    return -1;
  }
}

// A Python exception that is no error (KeyboardInterrupt, SystemExit...)
// raised in a callback leaves as rt::Escape, so that no layer turns it into
// an error text and no `except Exception` around the call can swallow it;
// the boundary raises it unchanged. Other exceptions return.
void escape_unless_error(PyErr& e);
// For callbacks whose failures cost only a default: clears the pending
// exception, unless it is no error, which leaves as rt::Escape.
void clear_unless_escape();

// Throws PyErr built from a built-in type and a message.
[[noreturn]] void throw_type_error(std::string message);
[[noreturn]] void throw_value_error(std::string message);
[[noreturn]] void throw_error(PyObject* type, std::string message);
// Runs `f`; a qv::Error from it becomes a ValueError with its display text,
// for failures the caller can act on rather than faults of the call.
template <class F>
auto value_error_on_failure(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const qv::Error& e) {
    throw_value_error(e.display());
  }
}
// Throws the pending exception (after a CPython call reported failure).
[[noreturn]] void throw_pending();
// A CPython call that must create an object returned NULL: the pending error
// is printed and the internal fault "Python API call failed" is thrown.
[[noreturn]] void throw_api_failure();

// Returns `p` as a new reference or throws the internal fault of a failed
// object creation.
PyObject* must(PyObject* p);

// The __qualname__ of a type, or "<failed to extract type name>".
std::string type_qualname(PyObject* type);

}  // namespace qv::py
