// The Python-backed request hook: called from a thread without the
// interpreter lock, it takes the lock itself, shows the callable the model
// name and the body, and reports every failure as one WARN event.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "py/frame/ref.hpp"
#include "py/request_hook.hpp"
#include "trace/trace.hpp"

namespace {

using qv::py::Gil;
using qv::py::Ref;

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    saved_ = PyEval_SaveThread();
  }
  void TearDown() override { PyEval_RestoreThread(saved_); }

 private:
  PyThreadState* saved_ = nullptr;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Evaluates a Python expression in a fresh namespace holding `seen = []`.
struct Namespace {
  Ref globals;
  Namespace() {
    Gil gil;
    globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref done = Ref::steal(run("seen = []", Py_file_input));
  }
  // Needs the lock.
  PyObject* run(const char* code, int mode) {
    Ref compiled = Ref::steal(Py_CompileString(code, "<test>", mode));
    if (!compiled) {
      PyErr_Print();
      return nullptr;
    }
    return PyEval_EvalCode(compiled.get(), globals.get(), globals.get());
  }
  Ref eval(const char* expr) {
    Gil gil;
    PyObject* v = run(expr, Py_eval_input);
    if (!v) PyErr_Print();
    return Ref::steal(v);
  }
  std::string repr(const char* expr) {
    Ref v = eval(expr);
    Gil gil;
    Ref s = Ref::steal(PyObject_Repr(v.get()));
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s.get(), &n);
    return std::string(text, static_cast<std::size_t>(n));
  }
};

qv::http::OnRequestHook hook_of(Namespace& ns, const char* expr) {
  Ref fn = ns.eval(expr);
  Gil gil;
  return qv::py::on_request_hook_from_py(fn.get());
}

// Calls the hook on a thread that does not hold the lock, as the clients do.
void call_off_thread(const qv::http::OnRequestHook& hook, const nlohmann::json& body) {
  std::thread([&] { (*hook)("model:v1", body); }).join();
}

struct Capture {
  std::shared_ptr<qv::trace::CaptureSubscriber> sub = std::make_shared<qv::trace::CaptureSubscriber>();
  qv::trace::ScopedSubscriber scope{sub};
};

const nlohmann::json kBody = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"n", 1}};

TEST(RequestHook, ShowsModelAndBodyAndEmitsNothingOnSuccess) {
  Capture cap;
  Namespace ns;
  auto hook = hook_of(ns, "lambda *a, **k: seen.append((a, k))");
  call_off_thread(hook, kBody);
  EXPECT_EQ(ns.repr("seen"),
            "[(('model:v1', {'messages': [{'content': 'hi', 'role': 'user'}], 'model': 'm', 'n': 1}), {})]");
  EXPECT_TRUE(cap.sub->events().empty());
}

TEST(RequestHook, FailuresAreWarnEvents) {
  struct Case {
    const char* hook;
    const char* error;
  };
  const Case cases[] = {
      {"lambda m, b: (_ for _ in ()).throw(ValueError('boom'))", "ValueError: boom"},
      {"42", "TypeError: 'int' object is not callable"},
      {"lambda m: None", "TypeError: <lambda>() takes 1 positional argument but 2 were given"},
  };
  for (const Case& c : cases) {
    Capture cap;
    Namespace ns;
    auto hook = hook_of(ns, c.hook);
    call_off_thread(hook, kBody);
    auto events = cap.sub->events();
    ASSERT_EQ(events.size(), 1u) << c.hook;
    EXPECT_EQ(events[0].level, qv::trace::Level::Warn);
    EXPECT_EQ(events[0].target, "quorvane::providers");
    EXPECT_EQ(events[0].message, "on_request: Python callback raised");
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "error");
    EXPECT_EQ(qv::trace::field_text(events[0].fields[0].value), c.error);
    Gil gil;
    EXPECT_FALSE(PyErr_Occurred()) << "a failure must not stay pending";
  }
}

TEST(RequestHook, MutationsStayInPython) {
  Namespace ns;
  auto hook = hook_of(ns, "lambda m, b: (b.clear(), seen.append(b))");
  nlohmann::json body = kBody;
  call_off_thread(hook, body);
  EXPECT_EQ(body, kBody);
  EXPECT_EQ(ns.repr("seen"), "[{}]");
}

TEST(RequestHook, CopiesShareOneReferenceReleasedWithTheLast) {
  Namespace ns;
  Ref fn = ns.eval("lambda m, b: None");
  Py_ssize_t before;
  {
    Gil gil;
    before = Py_REFCNT(fn.get());
  }
  qv::http::OnRequestHook hook;
  {
    Gil gil;
    hook = qv::py::on_request_hook_from_py(fn.get());
    EXPECT_EQ(Py_REFCNT(fn.get()), before + 1);
  }
  auto copy = hook;
  call_off_thread(copy, kBody);
  std::thread([h = std::move(hook), c = std::move(copy)]() mutable {
    h.reset();
    c.reset();  // last holder, no lock: the release is queued
  }).join();
  Gil gil;  // taking the lock applies queued releases
  EXPECT_EQ(Py_REFCNT(fn.get()), before);
}

}  // namespace
