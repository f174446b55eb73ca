// The package entry point: version, the demonstration function and the
// twenty submodules, each entered into sys.modules under its dotted name.
#include <fmt/format.h>

#include "py/frame/args.hpp"
#include "py/frame/func.hpp"
#include "py/registry.hpp"
#include "rt/growth.hpp"

namespace qv::py {
namespace {

PyModuleDef g_package_def = {
    PyModuleDef_HEAD_INIT, "quorvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module_cell = nullptr;  // the package after a successful start-up

Ref sum_as_string(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("sum_as_string", {"a", "b"}, 2);
  auto a = sig.bind(args, kwargs);
  std::uint64_t x = a.convert(0, to_u64);
  std::uint64_t y = a.convert(1, to_u64);
  // Added in 128 bits: the sum of two u64 values always fits, so nothing wraps.
  unsigned __int128 sum = static_cast<unsigned __int128>(x) + y;
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(sum % 10));
    sum /= 10;
  } while (sum != 0);
  return str_from(std::string_view(p, static_cast<std::size_t>(buf + sizeof buf - p)));
}

PyMethodDef g_sum_as_string = function<sum_as_string>("sum_as_string", "sum_as_string(a, b)\n--\n\n"
    "Add two non-negative integers and return the sum as decimal text.\n"
    "\n"
    "Args:\n"
    "    a: int from 0 to 2**64 - 1.\n"
    "    b: int from 0 to 2**64 - 1.\n"
    "\n"
    "Returns:\n"
    "    str, exact even past 2**64.\n"
    "\n"
    "Raises:\n"
    "    OverflowError: an argument is negative or too large.\n"
    "    TypeError: an argument is not an int.");

void add_submodule(PyObject* package, const Submodule& sub) {
  Ref module = Ref::checked(PyModule_New(sub.name));
  for (const Entry& e : sub.entries) {
    switch (e.kind) {
      case Entry::Kind::Class: add_class_to_module(module.get(), e.cls()); break;
      case Entry::Kind::Function: module_add_function(module.get(), e.fn()); break;
      case Entry::Kind::Constant: module_add(module.get(), e.name, str_from(e.value)); break;
    }
  }
  Ref name = Ref::checked(PyModule_GetNameObject(module.get()));
  Py_ssize_t len = 0;
  const char* cname = PyUnicode_AsUTF8AndSize(name.get(), &len);
  if (!cname) throw_pending();
  module_add(package, cname, module.clone());
  Ref sys = Ref::checked(PyImport_ImportModule("sys"));
  Ref modules = Ref::checked(PyObject_GetAttrString(sys.get(), "modules"));
  Ref key = str_from(fmt::format("quorvane.{}", sub.name));
  if (PyObject_SetItem(modules.get(), key.get(), module.get()) < 0) throw_pending();
}

void init_module(PyObject* package) {
  module_add(package, "__version__", str_from("0.1.1"));
  module_add_function(package, &g_sum_as_string);
  for (const Submodule& sub : package_table()) add_submodule(package, sub);
  // No new call into Python starts at exit; those under way get a few seconds.
  register_interpreter_exit(package);
}

}  // namespace
}  // namespace qv::py

extern "C" PyMODINIT_FUNC PyInit_quorvane(void) {
  using namespace qv::py;
  return guard([]() -> PyObject* {
    if (g_module_cell) {
      throw_error(PyExc_ImportError,
                  "quorvane can be initialised only once per interpreter process");
    }
    // Now, while the process most likely has one thread, this costs nothing.
    qv::rt::grow_descriptor_table(qv::rt::kDescriptorTable);
    Ref package = Ref::checked(PyModule_Create2(&g_package_def, PYTHON_ABI_VERSION));
    init_module(package.get());
    if (!g_module_cell) g_module_cell = package.release();
    return Ref::borrow(g_module_cell).release();
  });
}
