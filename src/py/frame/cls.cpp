#include "py/frame/cls.hpp"

#include "py/frame/aio.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qv::py {

namespace {

PyObject* default_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    std::string name = "<unknown>";
    if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__")) {
      Py_ssize_t len = 0;
      if (const char* s = PyUnicode_Check(n) ? PyUnicode_AsUTF8AndSize(n, &len) : nullptr)
        name.assign(s, static_cast<std::size_t>(len));
      Py_DECREF(n);
    }
    PyErr_Clear();
    throw_type_error("No constructor defined for " + name);
  });
}

bool declares_new(const ClassDef& def) {
  for (const auto& s : def.slots)
    if (s.slot == Py_tp_new) return true;
  return false;
}

// Builds the type object; throws PyErr on failure.
PyObject* build_type_object(ClassDef& def) {
  const std::string& doc = class_doc(def);
  std::vector<PyType_Slot> slots;
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  for (const auto& s : def.slots) slots.push_back(s);
  if (!def.methods.empty()) {
    std::vector<PyMethodDef> twinned = with_twins(def.methods);
    if (!twinned.empty()) def.methods = std::move(twinned);
    if (def.methods.back().ml_name) def.methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, def.methods.data()});
  }
  if (!def.getters.empty()) {
    if (def.getters.back().name) def.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, def.getters.data()});
  }
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (!declares_new(def)) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&default_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  slots.push_back({0, nullptr});

  std::string qualified = fmt::format("{}.{}", def.module, def.name);
  PyType_Spec spec{qualified.c_str(), static_cast<int>(def.basic_size), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  // The interpreter copies the name and doc (3.11 and newer), so the
  // temporaries above may go once the type exists.
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw PyErr::fetch();
  return type;
}

}  // namespace

const std::string& class_doc(ClassDef& def) {
  if (def.doc_built) return def.doc;
  std::string doc;
  if (def.text_signature) {
    doc = fmt::format("{}{}\n--\n\n{}", def.name, def.text_signature, def.docstring);
  } else {
    doc = def.docstring;
  }
  if (doc.find('\0') != std::string::npos) throw_value_error("class doc cannot contain nul bytes");
  def.doc = std::move(doc);
  def.doc_built = true;
  return def.doc;
}

PyObject* get_type_object(ClassDef& def) {
  if (def.type) return def.type;
  try {
    PyObject* type = build_type_object(def);
    if (def.type) {
      // Built meanwhile by a nested request: the first stored wins.
      Py_DECREF(type);
    } else {
      def.type = type;
    }
    return def.type;
  } catch (PyErr& cause) {
    std::string msg = fmt::format("An error occurred while initializing class {}", def.name);
    Ref err = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s#", msg.data(), static_cast<Py_ssize_t>(msg.size())));
    if (!err) throw PyErr::fetch();
    PyException_SetCause(err.get(), cause.value().release());
    PyErr_Restore(Ref::borrow(PyExc_RuntimeError).release(), err.release(), nullptr);
    throw PyErr::fetch();
  }
}

PyObject* require_type_object(ClassDef& def) {
  if (def.type) return def.type;
  try {
    return get_type_object(def);
  } catch (PyErr& e) {
    e.restore();
    PyErr_PrintEx(0);
    throw qv::InternalFault(fmt::format("failed to create type object for {}", def.name));
  }
}

void module_add(PyObject* module, const char* name, Ref value) {
  Ref pyname = Ref::steal(PyUnicode_FromString(name));
  if (!pyname) throw_api_failure();
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) throw_api_failure();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_pending();
  }
  if (!PyList_Check(all.get())) {
    throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(all.get())), "PyList");
  }
  if (PyList_Append(all.get(), pyname.get()) < 0) {
    PyErr e = PyErr::fetch();
    throw qv::InternalFault("could not append __name__ to __all__: " + e.describe());
  }
  if (PyObject_SetAttr(module, pyname.get(), value.get()) < 0) throw_pending();
}

void add_class_to_module(PyObject* module, ClassDef& def) {
  PyObject* type = get_type_object(def);
  module_add(module, def.name, Ref::borrow(type));
}

void module_add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::checked(PyModule_GetNameObject(module));
  Ref fn = Ref::checked(PyCMethod_New(def, module, modname.get(), nullptr));
  Ref fname = Ref::checked(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(fname.get()))
    throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(fname.get())), "PyString");
  module_add(module, def->ml_name, std::move(fn));
  if (const PyMethodDef* twin = twin_of(*def)) module_add_function(module, const_cast<PyMethodDef*>(twin));
}

bool is_instance_of(PyObject* obj, ClassDef& def) {
  PyObject* type = require_type_object(def);
  PyTypeObject* t = Py_TYPE(obj);
  if (reinterpret_cast<PyObject*>(t) == type) return true;
  return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(type)) != 0;
}

namespace detail {

void fail_borrowed(bool exclusive_requested) {
  throw_error(PyExc_RuntimeError, exclusive_requested ? "Already borrowed" : "Already mutably borrowed");
}

PyObject* allocate(PyObject* type) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  PyObject* obj = alloc(tp, 0);
  if (!obj) throw PyErr::fetch();
  return obj;
}

void free_instance(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(obj);
  Py_DECREF(tp);  // instances of heap types hold their type
}

}  // namespace detail

}  // namespace qv::py
