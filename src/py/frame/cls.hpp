// Python classes over native values: type objects built once from a
// descriptor, instances laid out as header + native value + borrow flag, and
// the shared / exclusive borrows every method takes.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/frame/error.hpp"

namespace qv::py {

// Everything that describes one class. Built once (a function-local static
// per class); the vectors are never freed because the type object points
// into them.
struct ClassDef {
  const char* name = nullptr;            // "VectorRetriever"
  const char* module = nullptr;          // "quorvane.retrieval"
  const char* text_signature = nullptr;  // "(max_parallel=16, recursion_limit=25)"; only with a constructor
  const char* docstring = "";
  Py_ssize_t basic_size = 0;
  destructor dealloc = nullptr;
  std::vector<PyType_Slot> slots;  // the class's own slots, in declaration order
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;

  // Process-wide cells, filled once under the interpreter lock.
  PyObject* type = nullptr;
  bool doc_built = false;
  std::string doc;
};

// Instance layout: object header, native value, borrow flag.
template <class T>
struct Instance {
  PyObject ob_base;
  alignas(T) unsigned char storage[sizeof(T)];
  std::uint64_t borrow;

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

inline constexpr std::uint64_t kExclusive = ~std::uint64_t{0};

template <class T>
Instance<T>* instance(PyObject* obj) noexcept {
  return reinterpret_cast<Instance<T>*>(obj);
}

// Every native value type T that is a Python class specialises this to
// return its descriptor (made with make_class<T>).
template <class T>
ClassDef& class_def();

// The composed doc text ("Name(sig)\n--\n\ndoc", or the docstring alone).
// ValueError "class doc cannot contain nul bytes".
const std::string& class_doc(ClassDef& def);

// Builds the type object on first use; the failure is a RuntimeError
// "An error occurred while initializing class {}" whose cause is the error.
PyObject* get_type_object(ClassDef& def);
// As get_type_object, but a failure is printed and thrown as the internal
// fault "failed to create type object for {}".
PyObject* require_type_object(ClassDef& def);

// Appends `name` to the module's __all__ and sets the attribute.
void module_add(PyObject* module, const char* name, Ref value);
void add_class_to_module(PyObject* module, ClassDef& def);
// Creates a function object bound to `module` from a static definition.
void module_add_function(PyObject* module, PyMethodDef* def);

// The class test of every borrow: the type itself, or a subtype.
bool is_instance_of(PyObject* obj, ClassDef& def);

namespace detail {
[[noreturn]] void fail_borrowed(bool exclusive_requested);
PyObject* allocate(PyObject* type);
void free_instance(PyObject* obj);
}  // namespace detail

// A shared borrow of an instance of T (one strong reference and one count
// on the flag). Must be released with the interpreter lock held.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(Shared&& o) noexcept : obj_(std::move(o.obj_)) {}
  Shared& operator=(Shared&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::move(o.obj_);
    }
    return *this;
  }
  ~Shared() { reset(); }

  T& operator*() const noexcept { return instance<T>(obj_.get())->value(); }
  T* operator->() const noexcept { return &**this; }
  PyObject* object() const noexcept { return obj_.get(); }
  void reset() noexcept {
    if (obj_) {
      instance<T>(obj_.get())->borrow -= 1;
      obj_ = nullptr;
    }
  }

 private:
  template <class U>
  friend Shared<U> borrow_ref(PyObject*);
  explicit Shared(Ref obj) noexcept : obj_(std::move(obj)) {}
  Ref obj_;
};

// An exclusive borrow of an instance of T.
template <class T>
class Exclusive {
 public:
  Exclusive(Exclusive&& o) noexcept : obj_(std::move(o.obj_)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (obj_) instance<T>(obj_.get())->borrow = 0;
  }

  T& operator*() const noexcept { return instance<T>(obj_.get())->value(); }
  T* operator->() const noexcept { return &**this; }
  PyObject* object() const noexcept { return obj_.get(); }

 private:
  template <class U>
  friend Exclusive<U> borrow_mut(PyObject*);
  explicit Exclusive(Ref obj) noexcept : obj_(std::move(obj)) {}
  Ref obj_;
};

// Shared borrow: the wrong-class TypeError, or RuntimeError
// "Already mutably borrowed".
template <class T>
Shared<T> borrow_ref(PyObject* obj) {
  ClassDef& def = class_def<T>();
  if (!is_instance_of(obj, def)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), def.name);
  auto* inst = instance<T>(obj);
  if (inst->borrow == kExclusive) detail::fail_borrowed(false);
  inst->borrow += 1;
  return Shared<T>(Ref::borrow(obj));
}

// Exclusive borrow: the wrong-class TypeError, or RuntimeError "Already borrowed".
template <class T>
Exclusive<T> borrow_mut(PyObject* obj) {
  ClassDef& def = class_def<T>();
  if (!is_instance_of(obj, def)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), def.name);
  auto* inst = instance<T>(obj);
  if (inst->borrow != 0) detail::fail_borrowed(true);
  inst->borrow = kExclusive;
  return Exclusive<T>(Ref::borrow(obj));
}

// Tries a borrow and reports failure (wrong class or conflict) as nullopt,
// for converters that accept one of several classes.
template <class T>
std::optional<Shared<T>> try_borrow_ref(PyObject* obj) {
  ClassDef& def = class_def<T>();
  if (!is_instance_of(obj, def)) return std::nullopt;
  auto* inst = instance<T>(obj);
  if (inst->borrow == kExclusive) return std::nullopt;
  return borrow_ref<T>(obj);
}

// Moves a native value into a new instance of `type` (borrow flag 0).
template <class T>
Ref init_class_object(T value, PyObject* type) {
  PyObject* obj = detail::allocate(type);  // throws PyErr; `value` is destroyed on unwind
  auto* inst = instance<T>(obj);
  new (inst->storage) T(std::move(value));
  inst->borrow = 0;
  return Ref::steal(obj);
}

// New instance of T's class; an allocation failure is the internal fault.
template <class T>
Ref new_class_object(T value) {
  PyObject* type = require_type_object(class_def<T>());
  try {
    return init_class_object(std::move(value), type);
  } catch (PyErr& e) {
    throw qv::InternalFault("failed to create a " + std::string(class_def<T>().name) + " object: " + e.describe());
  }
}

// New instance of T's class; an allocation failure is raised as itself.
template <class T>
Ref try_new_class_object(T value) {
  PyObject* type = require_type_object(class_def<T>());
  return init_class_object(std::move(value), type);
}

template <class T>
void dealloc_instance(PyObject* obj) noexcept {
  PyEntry entry;
  try {
    instance<T>(obj)->value().~T();
  } catch (...) {
    set_python_error_from_current();
    PyErr_WriteUnraisable(obj);
  }
  detail::free_instance(obj);
}

// The fixed parts of a class; slots, methods and getters are filled in by
// the caller in declaration order.
template <class T>
ClassDef make_class(const char* name, const char* module, const char* text_signature, const char* docstring) {
  static_assert(std::is_nothrow_move_constructible_v<T> || std::is_move_constructible_v<T>);
  ClassDef d;
  d.name = name;
  d.module = module;
  d.text_signature = text_signature;
  d.docstring = docstring;
  d.basic_size = static_cast<Py_ssize_t>(sizeof(Instance<T>));
  d.dealloc = &dealloc_instance<T>;
  return d;
}

}  // namespace qv::py
