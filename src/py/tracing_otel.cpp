// quorvane.tracing. One process-wide slot keeps the installed provider; a
// later installation or shutdown() flushes and stops it. Flushes wait with
// the interpreter lock released.
#include "py/tracing_otel.hpp"

#include <mutex>

#include "core/error.hpp"
#include "py/frame/args.hpp"
#include "py/frame/func.hpp"
#include "rt/runtime.hpp"
#include "tracing/setup.hpp"

namespace qv::py {

namespace {

namespace asio = boost::asio;

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
tracing::TracerProviderPtr& slot() {
  static tracing::TracerProviderPtr p;
  return p;
}

asio::awaitable<void> shutdown_quietly(tracing::TracerProviderPtr p) {
  try {
    co_await p->shutdown();
  } catch (...) {
    // The outcome of a shutdown is ignored.
  }
}

// Stores `p`, stopping the one kept so far.
void keep(tracing::TracerProviderPtr p) {
  GilRelease unlocked;
  std::lock_guard lk(slot_mutex());
  tracing::TracerProviderPtr old = std::exchange(slot(), std::move(p));
  if (old) rt::block_on(shutdown_quietly(std::move(old)));
}

template <class F>
void install(F build) {
  tracing::TracerProviderPtr p;
  try {
    p = build();
  } catch (const tracing::TracingInitError& e) {
    throw_error(PyExc_RuntimeError, e.what());
  }
  keep(std::move(p));
}

Ref init_otlp_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("init_otlp", {"endpoint", "service_name"}, 0);
  auto a = sig.bind(args, kwargs);
  std::string endpoint = a.given(0) ? a.convert(0, to_string) : "http://localhost:4317";
  std::string service = a.given(1) ? a.convert(1, to_string) : "quorvane";
  install([&] { return tracing::build_otlp_grpc_provider(endpoint, service); });
  return none();
}

Ref init_stdout_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("init_stdout", {"service_name"}, 0);
  auto a = sig.bind(args, kwargs);
  std::string service = a.given(0) ? a.convert(0, to_string) : "quorvane";
  install([&] { return tracing::build_stdout_provider(service); });
  return none();
}

Ref init_langsmith_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("init_langsmith", {"api_key", "project_name"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string key = a.convert_secret(0, to_string);
  std::string project = a.given(1) ? a.convert(1, to_string) : "quorvane";
  install([&] { return tracing::build_langsmith_provider(key, project); });
  return none();
}

Ref init_otlp_http_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("init_otlp_http", {"endpoint", "service_name", "headers"}, 3);
  auto a = sig.bind(args, kwargs);
  std::string endpoint = a.convert(0, to_string);
  std::string service = a.convert(1, to_string);
  PyObject* dict = dict_arg(a, 2);
  tracing::HeaderList headers;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string k = to_string(key);
    headers.emplace_back(std::move(k), to_string(value));
  }
  install([&] { return tracing::build_otlp_http_provider(endpoint, service, headers); });
  return none();
}

Ref shutdown_body(PyObject*) {
  GilRelease unlocked;
  std::lock_guard lk(slot_mutex());
  tracing::TracerProviderPtr old = std::exchange(slot(), nullptr);
  if (old) {
    tracing::clear_current_provider(old);
    rt::block_on(shutdown_quietly(std::move(old)));
  }
  return none();
}

}  // namespace

PyMethodDef* init_otlp_def() {
  static PyMethodDef d = function<init_otlp_body>(
      "init_otlp",
      "init_otlp(endpoint=\"http://localhost:4317\", service_name=\"quorvane\")\n--\n\n"
      "Install a global tracing subscriber that exports spans through OTLP over\n"
      "gRPC to `endpoint`. Call once at application start. `endpoint` defaults\n"
      "to the standard collector gRPC port on this machine, `service_name` to\n"
      "\"quorvane\".\n"
      "\n"
      "```python\n"
      "from quorvane.tracing import init_otlp, shutdown\n"
      "init_otlp(\"http://collector:4317\", \"my-service\")\n"
      "# ... the application emits spans ...\n"
      "shutdown()  # flush before exit (or atexit.register(shutdown))\n"
      "```");
  return &d;
}

PyMethodDef* init_stdout_def() {
  static PyMethodDef d = function<init_stdout_body>(
      "init_stdout",
      "init_stdout(service_name=\"quorvane\")\n--\n\n"
      "Install a console exporter that prints each span as it closes. For local\n"
      "development: check the instrumentation before a collector is wired up.");
  return &d;
}

PyMethodDef* init_langsmith_def() {
  static PyMethodDef d = function<init_langsmith_body>(
      "init_langsmith",
      "init_langsmith(api_key, project_name=\"quorvane\")\n--\n\n"
      "Migration aid for LangSmith users: spans of the existing tracing\n"
      "instrumentation reach the LangSmith UI with no further changes.\n"
      "`api_key` is the LangSmith API key; `project_name` tags every span with\n"
      "its project. Spans always go to the LangSmith traces endpoint; the OTLP\n"
      "endpoint variables are not consulted, so the key goes nowhere else.\n"
      "\n"
      "```python\n"
      "import os\n"
      "from quorvane.tracing import init_langsmith, shutdown\n"
      "init_langsmith(os.environ[\"LANGSMITH_API_KEY\"], \"my-project\")\n"
      "shutdown()\n"
      "```\n"
      "\n"
      "For a self-hosted LangSmith use `init_otlp_http` with your own endpoint\n"
      "and a headers dict holding \"x-api-key\".");
  return &d;
}

PyMethodDef* init_otlp_http_def() {
  static PyMethodDef d = function<init_otlp_http_body>(
      "init_otlp_http",
      "init_otlp_http(endpoint, service_name, headers)\n--\n\n"
      "Generic OTLP/HTTP exporter with arbitrary headers, for any endpoint that\n"
      "needs API-key headers. `headers` is a dict of str to str sent with every\n"
      "export request.");
  return &d;
}

PyMethodDef* tracing_shutdown_def() {
  static PyMethodDef d = function_noargs<shutdown_body>(
      "shutdown",
      "shutdown()\n--\n\n"
      "Flush pending spans and shut the tracer provider down. Idempotent: safe\n"
      "to call several times or without a prior installation. Production\n"
      "applications register it with `atexit`.");
  return &d;
}

}  // namespace qv::py
