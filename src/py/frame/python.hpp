// The one place that includes Python.h. The build defines Py_LIMITED_API, so
// only the stable ABI is reachable.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
