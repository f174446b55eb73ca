// PyErr keeps a fetched exception as the interpreter raised it (the
// interpreter is started by the environment in deferred_release_test.cpp).
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "py/frame/error.hpp"

namespace {

using qv::py::Gil;
using qv::py::PyErr;

TEST(PyErrFetch, RawTupleValueIsDescribedAsTheException) {
  Gil gil;
  PyObject* key = PyUnicode_FromString("k");
  PyObject* tup = PyTuple_Pack(1, key);
  PyErr_SetObject(PyExc_KeyError, tup);  // what a dict lookup leaves pending
  Py_DECREF(tup);
  Py_DECREF(key);
  PyErr e = PyErr::fetch();
  EXPECT_EQ(e.describe(), "KeyError: 'k'");
}

TEST(PyErrFetch, ExceptionWithoutValueIsRestoredWithoutArguments) {
  Gil gil;
  PyErr_SetNone(PyExc_KeyError);
  PyErr e = PyErr::fetch();
  e.restore();
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  ASSERT_NE(v, nullptr);
  PyObject* args = PyObject_GetAttrString(v, "args");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(PyTuple_Size(args), 0);
  Py_DECREF(args);
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
}

}  // namespace

namespace {

// The Python exception a C++ failure leaves at the boundary.
template <class F>
PyObject* raised_type(F&& fail) {
  qv::py::Gil gil;
  PyObject* out = nullptr;
  try {
    fail();
  } catch (...) {
    qv::py::set_python_error_from_current();
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    out = t;
    Py_XDECREF(v);
    Py_XDECREF(tb);
  }
  return out;  // a new reference
}

TEST(ErrorMapping, SizesNoContainerCanHoldAreMemoryErrors) {
  PyObject* reserve = raised_type([] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); });
  PyObject* alloc = raised_type([] { throw std::bad_alloc(); });
  PyObject* other = raised_type([] { throw std::runtime_error("broken"); });
  qv::py::Gil gil;
  EXPECT_EQ(reserve, PyExc_MemoryError);
  EXPECT_EQ(alloc, PyExc_MemoryError);
  EXPECT_EQ(other, qv::py::internal_fault_type());
  Py_XDECREF(reserve);
  Py_XDECREF(alloc);
  Py_XDECREF(other);
}

}  // namespace
