// Trampolines from CPython's calling conventions into C++ bodies that return
// Ref and throw; every failure is mapped at this boundary.
#pragma once

#include "py/frame/cls.hpp"

namespace qv::py {

// Body shapes:
//   Ref body(PyObject* self, PyObject* args, PyObject* kwargs)   functions, methods, static methods
//   Ref body(PyObject* self)                                      no-argument functions and methods
//   Ref new_body(PyObject* type, PyObject* args, PyObject* kwargs)
//   Ref repr_body(PyObject* self)
//   Py_ssize_t len_body(PyObject* self)
//   Ref next_body(PyObject* self)
//   Ref add_body(PyObject* a, PyObject* b)

namespace detail {

template <auto Body>
PyObject* call_va(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] { return Body(self, args, kwargs).release(); });
}

template <auto Body>
PyObject* call_noargs(PyObject* self, PyObject*) noexcept {
  return guard([&] { return Body(self).release(); });
}

template <auto Body>
PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&] { return Body(reinterpret_cast<PyObject*>(type), args, kwargs).release(); });
}

template <auto Body>
PyObject* call_unary(PyObject* self) noexcept {
  return guard([&] { return Body(self).release(); });
}

template <auto Body>
PyObject* call_binary(PyObject* a, PyObject* b) noexcept {
  return guard([&] { return Body(a, b).release(); });
}

template <auto Body>
Py_ssize_t call_len(PyObject* self) noexcept {
  return guard_ssize([&] { return Body(self); });
}

template <auto Body>
PyObject* call_getter(PyObject* self, void*) noexcept {
  return guard([&] { return Body(self).release(); });
}

inline PyCFunction as_cfunction(PyCFunctionWithKeywords f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace detail

// A module function or instance method taking positional and keyword
// arguments. `doc` starts with the text signature: "name(a, b)\n--\n\n...".
template <auto Body>
PyMethodDef function(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::call_va<Body>), METH_VARARGS | METH_KEYWORDS, doc};
}
template <auto Body>
PyMethodDef method(const char* name, const char* doc) {
  return function<Body>(name, doc);
}
template <auto Body>
PyMethodDef static_method(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::call_va<Body>), METH_VARARGS | METH_KEYWORDS | METH_STATIC, doc};
}
// No parameters: the interpreter itself refuses any argument.
template <auto Body>
PyMethodDef function_noargs(const char* name, const char* doc) {
  return {name, &detail::call_noargs<Body>, METH_NOARGS, doc};
}
template <auto Body>
PyMethodDef method_noargs(const char* name, const char* doc) {
  return function_noargs<Body>(name, doc);
}

template <auto Body>
PyGetSetDef getter(const char* name) {
  return {name, &detail::call_getter<Body>, nullptr, nullptr, nullptr};
}

template <auto Body>
PyType_Slot slot_new() {
  return {Py_tp_new, reinterpret_cast<void*>(&detail::call_new<Body>)};
}
template <auto Body>
PyType_Slot slot_repr() {
  return {Py_tp_repr, reinterpret_cast<void*>(&detail::call_unary<Body>)};
}
template <auto Body>
PyType_Slot slot_len() {
  return {Py_mp_length, reinterpret_cast<void*>(&detail::call_len<Body>)};
}
template <auto Body>
PyType_Slot slot_iter() {
  return {Py_tp_iter, reinterpret_cast<void*>(&detail::call_unary<Body>)};
}
template <auto Body>
PyType_Slot slot_next() {
  return {Py_tp_iternext, reinterpret_cast<void*>(&detail::call_unary<Body>)};
}
template <auto Body>
PyType_Slot slot_add() {
  return {Py_nb_add, reinterpret_cast<void*>(&detail::call_binary<Body>)};
}

}  // namespace qv::py
