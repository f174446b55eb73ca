/* The least any reader of Python float lists can do: walk each row's items,
 * read every exact float's value in place and store it as f32 into one
 * block, asking for the float object a few items ahead. No checks, no
 * documents, no store. Built and loaded by vector_store_bench.py. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

long long floor_read_rows(PyObject* rows, float* out) {
  long long k = 0;
  const Py_ssize_t n = PyList_GET_SIZE(rows);
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* row = PyList_GET_ITEM(rows, r);
    PyObject** items = ((PyListObject*)row)->ob_item;
    const Py_ssize_t m = PyList_GET_SIZE(row);
    for (Py_ssize_t i = 0; i < m; ++i) {
      if (i + 8 < m) __builtin_prefetch(items[i + 8]);
      if (!PyFloat_CheckExact(items[i])) return -1;
      out[k++] = (float)PyFloat_AS_DOUBLE(items[i]);
    }
  }
  return k;
}
