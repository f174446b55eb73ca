// A test-only extension module with classes built through the frame, so the
// Python tests can check type traits, borrows and argument errors.
#include <chrono>
#include <thread>

#include "py/frame/args.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"

namespace qv::py {

struct ProbeValue {
  std::int64_t value;
  std::string label;
};
struct SilentValue {
  int unused = 0;
};

template <>
ClassDef& class_def<ProbeValue>();
template <>
ClassDef& class_def<SilentValue>();

namespace {

Ref probe_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Probe.__new__", {"value", "label"}, 1);
  auto a = sig.bind(args, kwargs);
  ProbeValue v{a.convert(0, to_i64), a.convert_opt(1, to_string).value_or("")};
  return init_class_object(std::move(v), type);
}

Ref probe_repr(PyObject* self) {
  auto me = borrow_ref<ProbeValue>(self);
  return str_from("Probe(" + std::to_string(me->value) + ")");
}

Py_ssize_t probe_len(PyObject* self) {
  auto me = borrow_ref<ProbeValue>(self);
  return static_cast<Py_ssize_t>(me->label.size());
}

// Holds a shared borrow while waiting with the interpreter lock released.
Ref probe_wait_shared(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Probe.wait_shared", {"ms"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<ProbeValue>(self);
  auto ms = a.convert(0, to_u64);
  {
    GilRelease unlocked;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return int_from(me->value);
}

Ref probe_wait_exclusive(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Probe.wait_exclusive", {"ms"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<ProbeValue>(self);
  auto ms = a.convert(0, to_u64);
  {
    GilRelease unlocked;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  me->value += 1;
  return none();
}

// Calls `fn` while holding an exclusive borrow of self.
Ref probe_with_exclusive(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Probe.with_exclusive", {"fn"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_mut<ProbeValue>(self);
  return Ref::checked(PyObject_CallNoArgs(a.raw(0)));
}

Ref probe_raise_error(PyObject* self) {
  auto me = borrow_ref<ProbeValue>(self);
  throw qv::Error::provider("boom");
}

Ref probe_raise_fault(PyObject* self) { throw qv::InternalFault("broken invariant"); }

Ref probe_value(PyObject* self) {
  auto me = borrow_ref<ProbeValue>(self);
  return int_from(me->value);
}

Ref probe_make(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Probe.make", {}, 0);
  sig.bind(args, kwargs);
  return new_class_object(ProbeValue{7, "made"});
}

// A declared class-typed parameter.
Ref take_probe(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("take_probe", {"probe", "flag"}, 1);
  auto a = sig.bind(args, kwargs);
  auto p = a.convert(0, [](PyObject* o) { return borrow_ref<ProbeValue>(o); });
  bool flag = a.convert_opt(1, to_bool).value_or(false);
  return int_from(p->value + (flag ? 1000 : 0));
}

Ref make_silent(PyObject*, PyObject*, PyObject*) { return new_class_object(SilentValue{}); }

// JSON text of py_to_json(obj): shows which number form a value took.
Ref json_dump(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_dump", {"obj"}, 1);
  auto a = sig.bind(args, kwargs);
  return str_from(py_to_json(a.raw(0)).dump());
}

Ref json_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_roundtrip", {"obj"}, 1);
  auto a = sig.bind(args, kwargs);
  nlohmann::json v = py_to_json(a.raw(0));
  Ref out;
  {
    GilRelease unlocked;  // the value crosses threads without the lock
    nlohmann::json copy = v;
    v = std::move(copy);
  }
  return json_to_py(v);
}

Ref json_parse_to_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_parse_to_py", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  return json_to_py(nlohmann::json::parse(a.convert(0, to_string)));
}

Ref json_loads(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_loads", {"text"}, 1);
  auto a = sig.bind(args, kwargs);
  Ref mod = Ref::checked(PyImport_ImportModule("json"));
  return py_json_loads(mod.get(), a.convert(0, to_string));
}

PyMethodDef g_functions[] = {
    function<json_dump>("json_dump", "json_dump(obj)\n--\n\n"),
    function<json_roundtrip>("json_roundtrip", "json_roundtrip(obj)\n--\n\n"),
    function<json_parse_to_py>("json_parse_to_py", "json_parse_to_py(text)\n--\n\n"),
    function<json_loads>("json_loads", "json_loads(text)\n--\n\n"),
    function<take_probe>("take_probe", "take_probe(probe, flag=None)\n--\n\n"),
    function<make_silent>("make_silent", "make_silent()\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "quorvane_probe", "", 0, g_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

template <>
ClassDef& class_def<ProbeValue>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ProbeValue>("Probe", "quorvane_probe", "(value, label=None)", "A probe.");
    c.slots = {slot_new<probe_new>(), slot_repr<probe_repr>(), slot_len<probe_len>()};
    c.methods = {
        method<probe_wait_shared>("wait_shared", "wait_shared($self, ms)\n--\n\n"),
        method<probe_wait_exclusive>("wait_exclusive", "wait_exclusive($self, ms)\n--\n\n"),
        method<probe_with_exclusive>("with_exclusive", "with_exclusive($self, fn)\n--\n\n"),
        method_noargs<probe_raise_error>("raise_error", "raise_error($self)\n--\n\n"),
        method_noargs<probe_raise_fault>("raise_fault", "raise_fault($self)\n--\n\n"),
        static_method<probe_make>("make", "make()\n--\n\n"),
    };
    c.getters = {getter<probe_value>("value")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SilentValue>() {
  static ClassDef d = make_class<SilentValue>("Silent", "quorvane_probe", nullptr, "");
  return d;
}

}  // namespace qv::py

extern "C" PyMODINIT_FUNC PyInit_quorvane_probe(void) {
  using namespace qv::py;
  return guard([]() -> PyObject* {
    Ref m = Ref::checked(PyModule_Create2(&g_def, PYTHON_ABI_VERSION));
    add_class_to_module(m.get(), class_def<ProbeValue>());
    return m.release();
  });
}
