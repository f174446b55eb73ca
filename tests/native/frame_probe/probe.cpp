// A test-only extension module with classes built through the frame, so the
// Python tests can check type traits, borrows and argument errors.
#include <chrono>
#include <thread>

#include "py/frame/args.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/pytool.hpp"
#include "py/runtime.hpp"
#include "py/tools.hpp"

namespace qv::py {

struct ProbeValue {
  std::int64_t value;
  std::string label;
};
struct SilentValue {
  int unused = 0;
};
// A class whose type object cannot be built (a method both class and static).
struct BrokenValue {
  int unused = 0;
};

template <>
ClassDef& class_def<ProbeValue>();
template <>
ClassDef& class_def<SilentValue>();
template <>
ClassDef& class_def<BrokenValue>();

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

Ref make_broken(PyObject*, PyObject*, PyObject*) { return new_class_object(BrokenValue{}); }

Ref broken_type(PyObject*) { return Ref::borrow(get_type_object(class_def<BrokenValue>())); }

// Adds the class `which` ("Probe" or "Broken") to `module`, as start-up does.
Ref add_class(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("add_class", {"module", "which"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string which = a.convert(1, to_string);
  add_class_to_module(a.raw(0), which == "Broken" ? class_def<BrokenValue>() : class_def<ProbeValue>());
  return none();
}

Ref noop(PyObject*) { return none(); }

// Throws a native failure of `kind` carrying the raw bytes `text`.
Ref raise_native(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("raise_native", {"kind", "text"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string kind = a.convert(0, to_string);
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(a.raw(1), &data, &n) < 0) throw_pending();
  std::string text(data, static_cast<std::size_t>(n));
  if (kind == "error") throw qv::Error::other(text);
  if (kind == "fault") throw qv::InternalFault(text);
  throw_value_error(text);
}

// JSON text of py_to_json(obj): shows which number form a value took.
Ref json_dump(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_dump", {"obj"}, 1);
  auto a = sig.bind(args, kwargs);
  return str_from(py_to_json(a.raw(0)).dump());
}

Ref json_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_roundtrip", {"obj"}, 1);
  auto a = sig.bind(args, kwargs);
  return json_to_py(py_to_json(a.raw(0)));
}

// Converts one kept tree twice: reading a tree the caller still holds must
// leave it whole.
Ref json_roundtrip_kept(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("json_roundtrip_kept", {"obj"}, 1);
  auto a = sig.bind(args, kwargs);
  const nlohmann::json tree = py_to_json(a.raw(0));
  Ref first = json_to_py(tree);
  Ref second = json_to_py(tree);
  Ref pair = Ref::steal(must(PyTuple_New(2)));
  PyTuple_SetItem(pair.get(), 0, first.release());
  PyTuple_SetItem(pair.get(), 1, second.release());
  return pair;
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

// The str the module makes of the given bytes taken as UTF-8 text.
Ref text_of_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("text_of_bytes", {"data"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* b = a.raw(0);
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(b, &data, &n) < 0) throw_pending();
  return str_from(std::string_view(data, static_cast<std::size_t>(n)));
}

Ref messages_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("messages_roundtrip", {"messages"}, 1);
  auto a = sig.bind(args, kwargs);
  return messages_to_py(messages_from_py(list_arg(a, 0)));
}

// (role, [part kinds], cache, tool_call_id, tool call count) per message.
Ref messages_shape(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("messages_shape", {"messages"}, 1);
  auto a = sig.bind(args, kwargs);
  auto msgs = messages_from_py(list_arg(a, 0));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : msgs) {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& p : m.content) {
      if (auto* t = p.as_text()) parts.push_back({"text", t->text});
      else if (auto* u = p.as_image()->source.as_url()) parts.push_back({"url", u->url});
      else {
        auto* b = p.as_image()->source.as_base64();
        parts.push_back({"base64", b->media_type, b->data});
      }
    }
    out.push_back({std::string(core::role_name(m.role)), parts, m.cache,
                   m.tool_call_id ? nlohmann::json(*m.tool_call_id) : nlohmann::json(nullptr), m.tool_calls.size()});
  }
  return json_to_py(out);
}

Ref prompt_messages(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("prompt_messages", {"messages"}, 1);
  auto a = sig.bind(args, kwargs);
  return messages_to_py(prompt_messages_from_py(list_arg(a, 0)));
}

Ref documents_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("documents_roundtrip", {"docs"}, 1);
  auto a = sig.bind(args, kwargs);
  return scored_documents_to_py(documents_from_py(list_arg(a, 0)));
}

Ref native_documents(PyObject*) {
  core::Document d;
  d.content = "c";
  d.id = "x";
  d.score = 0.1f;
  d.metadata["n"] = 7;
  d.metadata["o"] = nlohmann::json{{"a", 1}, {"b", {true, nullptr}}};
  d.metadata["s"] = "text";
  std::vector<core::Document> docs;
  docs.push_back(std::move(d));
  return scored_documents_to_py(std::move(docs));
}

Ref sample_response(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("sample_response", {"finish"}, 1);
  auto a = sig.bind(args, kwargs);
  core::ChatResponse r;
  r.message.role = core::Role::Assistant;
  r.message.content = {core::ContentPart::text("a"), core::ContentPart::image(core::ImageSource::url("u")),
                       core::ContentPart::text("b")};
  r.message.tool_calls.push_back({"id1", "calc", nlohmann::json::object()});
  r.finish_reason = static_cast<core::FinishReason>(a.convert(0, to_u32));
  r.usage = {1, 2, 3, 0, 5};
  r.model = "m";
  return chat_response_to_py(r);
}

// Calls `func` as a tool named `name` with JSON `args`, through the runtime.
Ref call_tool(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("call_tool", {"func", "args", "name"}, 2);
  auto a = sig.bind(args, kwargs);
  auto tool = std::make_shared<PythonFunctionTool>(a.convert_opt(2, to_string).value_or("t"), "d",
                                                   nlohmann::json::object(), Ref::borrow(a.raw(0)));
  nlohmann::json arguments = py_to_json(a.raw(1));
  nlohmann::json out = block_on_shared([](std::shared_ptr<PythonFunctionTool> t, nlohmann::json j)
                                           -> boost::asio::awaitable<nlohmann::json> {
    co_return co_await t->call(std::move(j));
  }(tool, std::move(arguments)));
  return json_to_py(out);
}

// The tool called directly on this thread (lock held), as a thread with a
// running event loop would.
Ref call_tool_here(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("call_tool_here", {"func", "args"}, 2);
  auto a = sig.bind(args, kwargs);
  PythonFunctionTool tool("t", "d", nlohmann::json::object(), Ref::borrow(a.raw(0)));
  return json_to_py(tool.call_locked(py_to_json(a.raw(1))));
}

Ref name_or_default(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("name_or_default", {"func", "name"}, 1);
  auto a = sig.bind(args, kwargs);
  auto n = callable_name_or_default(a.convert_opt(1, to_string), a.raw(0));
  return n ? str_from(*n) : none();
}

// One trivial operation through the bridge: release, run on the runtime, reacquire.
Ref noop_block_on(PyObject*) {
  int v = block_on_shared([]() -> boost::asio::awaitable<int> { co_return 1; }());
  return int_from(v);
}

int nothing() { return 1; }

// One empty blocking job awaited by the operation: run by the waiting thread.
Ref noop_blocking(PyObject*) {
  int v = block_on_shared(qv::rt::blocking(&nothing));
  return int_from(v);
}

// The same job handed to the pool: two cross-thread wakes.
Ref noop_blocking_on_pool(PyObject*) {
  int v = block_on_shared(qv::rt::blocking_on_pool(&nothing));
  return int_from(v);
}

// func() called on a blocking-pool thread; its result.
Ref call_on_pool(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("call_on_pool", {"func"}, 1);
  auto a = sig.bind(args, kwargs);
  auto job = [f = Ref::borrow(a.raw(0))]() -> Ref { return Ref::checked(PyObject_CallNoArgs(f.get())); };
  return block_on_shared(call_python_on_pool(std::move(job)));
}

// How long an idle pool thread of this module waits before it ends.
Ref set_blocking_keep_alive(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("set_blocking_keep_alive", {"ms"}, 1);
  auto a = sig.bind(args, kwargs);
  qv::rt::testing::set_blocking_keep_alive(std::chrono::milliseconds(a.convert(0, to_u64)));
  return none();
}

// Votes over samples given as (text, model) pairs.
Ref vote(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("vote", {"voter", "samples"}, 2);
  auto a = sig.bind(args, kwargs);
  std::vector<core::ChatResponse> samples;
  PyObject* list = list_arg(a, 1);
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    core::ChatResponse r;
    r.message = core::Message::assistant(str_text(PyList_GetItem(list, i)));
    r.model = "m";
    r.usage = {1, 2, 3, 4, 5};
    samples.push_back(std::move(r));
  }
  std::optional<std::size_t> idx;
  {
    GilRelease unlocked;  // the voter takes the lock itself
    idx = call_python_voter(a.raw(0), samples);
  }
  return idx ? uint_from(*idx) : none();
}

Ref signature_names(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("signature_names", {"items"}, 1);
  auto a = sig.bind(args, kwargs);
  Ref it = Ref::checked(PyObject_GetIter(a.raw(0)));
  auto items = signature_items_from_py(it.get());
  Ref out = new_list();
  for (auto& [name, param] : items) list_append(out.get(), str_from(name).get());
  return out;
}

// The tools of this module's own copy of the tool classes (probe.tools),
// called as an agent would call them.
boost::asio::awaitable<nlohmann::json> run_native(core::ToolPtr tool, nlohmann::json args) {
  co_return co_await tool->call(std::move(args));
}

Ref run_tool(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("run_tool", {"tool", "args"}, 2);
  auto a = sig.bind(args, kwargs);
  core::ToolPtr tool = tool_from_py(a.raw(0));
  nlohmann::json arguments = py_to_json(a.raw(1));
  return json_to_py(block_on_shared(run_native(std::move(tool), std::move(arguments))));
}

Ref tool_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("tool_schema", {"tool"}, 1);
  auto a = sig.bind(args, kwargs);
  const core::ToolSchema s = tool_from_py(a.raw(0))->schema();
  return json_to_py(nlohmann::json{{"name", s.name}, {"description", s.description}, {"parameters", s.parameters}});
}

PyMethodDef g_functions[] = {
    function<run_tool>("run_tool", "run_tool(tool, args)\n--\n\n"),
    function<tool_schema>("tool_schema", "tool_schema(tool)\n--\n\n"),
    function<vote>("vote", "vote(voter, samples)\n--\n\n"),
    function<signature_names>("signature_names", "signature_names(items)\n--\n\n"),
    function_noargs<noop_block_on>("noop_block_on", "noop_block_on()\n--\n\n"),
    function_noargs<noop_blocking>("noop_blocking", "noop_blocking()\n--\n\n"),
    function_noargs<noop_blocking_on_pool>("noop_blocking_on_pool", "noop_blocking_on_pool()\n--\n\n"),
    function<call_tool>("call_tool", "call_tool(func, args, name=None)\n--\n\n"),
    function<call_on_pool>("call_on_pool", "call_on_pool(func)\n--\n\n"),
    function<set_blocking_keep_alive>("set_blocking_keep_alive", "set_blocking_keep_alive(ms)\n--\n\n"),
    function<call_tool_here>("call_tool_here", "call_tool_here(func, args)\n--\n\n"),
    function<name_or_default>("name_or_default", "name_or_default(func, name=None)\n--\n\n"),
    function<messages_roundtrip>("messages_roundtrip", "messages_roundtrip(messages)\n--\n\n"),
    function<messages_shape>("messages_shape", "messages_shape(messages)\n--\n\n"),
    function<prompt_messages>("prompt_messages", "prompt_messages(messages)\n--\n\n"),
    function<documents_roundtrip>("documents_roundtrip", "documents_roundtrip(docs)\n--\n\n"),
    function_noargs<native_documents>("native_documents", "native_documents()\n--\n\n"),
    function<sample_response>("sample_response", "sample_response(finish)\n--\n\n"),
    function<json_dump>("json_dump", "json_dump(obj)\n--\n\n"),
    function<json_roundtrip>("json_roundtrip", "json_roundtrip(obj)\n--\n\n"),
    function<json_roundtrip_kept>("json_roundtrip_kept", "json_roundtrip_kept(obj)\n--\n\n"),
    function<json_parse_to_py>("json_parse_to_py", "json_parse_to_py(text)\n--\n\n"),
    function<json_loads>("json_loads", "json_loads(text)\n--\n\n"),
    function<text_of_bytes>("text_of_bytes", "text_of_bytes(data)\n--\n\n"),
    function<take_probe>("take_probe", "take_probe(probe, flag=None)\n--\n\n"),
    function<make_silent>("make_silent", "make_silent()\n--\n\n"),
    function<make_broken>("make_broken", "make_broken()\n--\n\n"),
    function_noargs<broken_type>("broken_type", "broken_type()\n--\n\n"),
    function<add_class>("add_class", "add_class(module, which)\n--\n\n"),
    function<raise_native>("raise_native", "raise_native(kind, text)\n--\n\n"),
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

template <>
ClassDef& class_def<BrokenValue>() {
  static ClassDef d = [] {
    ClassDef c = make_class<BrokenValue>("Broken", "quorvane_probe", "()", "Never built.");
    c.methods = {{"bad", reinterpret_cast<PyCFunction>(&detail::call_noargs<noop>), METH_NOARGS | METH_CLASS | METH_STATIC,
                  "bad()\n--\n\n"}};
    return c;
  }();
  return d;
}

// The probe carries the tool classes but no agent classes.
agents::ReactAgentPtr react_agent_from_py(PyObject* obj) {
  throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "ReactAgent");
}

}  // namespace qv::py

extern "C" PyMODINIT_FUNC PyInit_quorvane_probe(void) {
  using namespace qv::py;
  return guard([]() -> PyObject* {
    Ref m = Ref::checked(PyModule_Create2(&g_def, PYTHON_ABI_VERSION));
    add_class_to_module(m.get(), class_def<ProbeValue>());
    Ref tools = Ref::checked(PyModule_New("quorvane_probe.tools"));
    for (auto cls : tool_classes()) add_class_to_module(tools.get(), cls());
    module_add_function(tools.get(), tool_function_def());
    if (PyModule_AddObjectRef(m.get(), "tools", tools.get()) < 0) throw_pending();
    register_interpreter_exit(m.get());
    return m.release();
  });
}
