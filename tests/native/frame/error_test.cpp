// PyErr keeps a fetched exception as the interpreter raised it (the
// interpreter is started by the environment in deferred_release_test.cpp).
#include <gtest/gtest.h>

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
