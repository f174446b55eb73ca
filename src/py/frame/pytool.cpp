#include "py/frame/pytool.hpp"

#include <thread>

#include "py/frame/args.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/aio.hpp"
#include "py/runtime.hpp"

namespace qv::py {

std::string lossy_utf8(PyObject* str) {
  Py_ssize_t len = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(str, &len)) return std::string(s, static_cast<std::size_t>(len));
  // Lone surrogates: each becomes U+FFFD.
  PyErr_Clear();
  std::string out;
  Py_ssize_t n = PyUnicode_GetLength(str);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(str, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string py_err_to_string(PyErr err) {
  Ref value = err.value();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
  std::string qual = type_qualname(type);
  if (qual == "<failed to extract type name>") {
    // No readable __qualname__: fall back to the C-level name.
    Ref name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
    Py_ssize_t n = 0;
    const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
    qual = s ? std::string(s, static_cast<std::size_t>(n)) : std::string("<unknown exception>");
    PyErr_Clear();
  }
  Ref text = Ref::steal(PyObject_Str(value.get()));
  if (!text) {
    PyErr_Clear();
    return qual + ": <exception str() failed>";
  }
  return qual + ": " + lossy_utf8(text.get());
}

namespace {

bool loop_running_here() {
  Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
  Ref loop = Ref::checked(PyObject_CallMethod(asyncio.get(), "_get_running_loop", nullptr));
  return loop.get() != Py_None;
}

Ref asyncio_run(PyObject* awaitable) {
  Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
  return Ref::checked(PyObject_CallMethod(asyncio.get(), "run", "O", awaitable));
}

// How often a callback waiting for its coroutine on the caller's loop asks
// whether its operation stopped.
constexpr double kStopCheckSeconds = 0.05;

// Runs `awaitable` on `loop`, the loop of the awaited call the callback
// works for, so that it runs beside the caller's other tasks and sees their
// loop; this pool thread waits for it, lock released. A stopped operation
// cancels it.
Ref await_on_loop(PyObject* loop, PyObject* awaitable) {
  Ref asyncio = Ref::checked(PyImport_ImportModule("asyncio"));
  Ref future = detail::schedule_on_loop(loop, awaitable);
  Ref timeout = Ref::checked(PyFloat_FromDouble(kStopCheckSeconds));
  Ref timeout_error = Ref::checked(PyObject_GetAttrString(asyncio.get(), "TimeoutError"));
  Ref futures = Ref::checked(PyImport_ImportModule("concurrent.futures"));
  Ref futures_timeout = Ref::checked(PyObject_GetAttrString(futures.get(), "TimeoutError"));
  for (;;) {
    PyObject* value = PyObject_CallMethod(future.get(), "result", "O", timeout.get());
    if (value) return Ref::steal(value);
    if (!PyErr_ExceptionMatches(futures_timeout.get()) && !PyErr_ExceptionMatches(timeout_error.get())) throw_pending();
    PyErr_Clear();
    const rt::CancelToken* stop = rt::current_stop();
    Ref closed = Ref::checked(PyObject_CallMethod(loop, "is_closed", nullptr));
    if ((stop && stop->is_cancelled()) || closed.get() == Py_True) {
      Ref cancelled = Ref::checked(PyObject_CallMethod(future.get(), "cancel", nullptr));
      if (closed.get() == Py_True) throw_error(PyExc_RuntimeError, "Event loop is closed");
      throw qv::Error::cancelled();
    }
  }
}

}  // namespace

Ref await_if_awaitable(Ref result) {
  if (!detail::is_awaitable(result.get())) return result;
  if (const AwaitedCall* call = awaited_call(); call && call->loop) return await_on_loop(call->loop.get(), result.get());
  if (!loop_running_here()) return asyncio_run(result.get());
  // This thread already runs an event loop (an async application calling in):
  // asyncio.run would refuse, so a helper thread with its own loop runs it.
  Ref out;
  std::optional<PyErr> failure;
  {
    PyObject* aw = result.get();
    GilRelease unlocked;
    std::thread helper([&] {
      Gil gil;
      try {
        out = asyncio_run(aw);
      } catch (PyErr& e) {
        failure.emplace(std::move(e));
      }
    });
    helper.join();
  }
  if (failure) throw std::move(*failure);
  return out;
}

nlohmann::json PythonFunctionTool::call_locked(const nlohmann::json& arguments) const {
  try {
    Ref args = json_to_py(arguments);
    Ref result;
    if (PyDict_Check(args.get())) {
      Ref empty = Ref::steal(must(PyTuple_New(0)));
      result = Ref::checked(PyObject_Call(func_.get(), empty.get(), args.get()));
    } else {
      result = Ref::checked(PyObject_CallFunctionObjArgs(func_.get(), args.get(), nullptr));
    }
    result = await_if_awaitable(std::move(result));
    return py_to_json(result.get());
  } catch (PyErr& e) {
    escape_unless_error(e);
    throw qv::Error::other(fmt::format("tool `{}` failed: {}", name_, py_err_to_string(std::move(e))));
  }
}

boost::asio::awaitable<nlohmann::json> PythonFunctionTool::call(nlohmann::json arguments) const {
  // Built outside the co_await: g++ 12 mishandles non-trivial temporaries
  // inside a co_await expression.
  // The job keeps the tool alive: a cancelled caller may leave it running.
  auto op = call_python([self = shared_from_this(), args = std::move(arguments)] { return self->call_locked(args); });
  co_return co_await std::move(op);
}

std::optional<std::string> callable_name_or_default(std::optional<std::string> name, PyObject* func) {
  if (name) return name;
  Ref attr = Ref::steal(PyObject_GetAttrString(func, "__name__"));
  if (!attr || !PyUnicode_Check(attr.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(attr.get(), &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

const nlohmann::json* lookup_type_key(const nlohmann::json& object) {
  if (!object.is_object()) return nullptr;
  auto it = object.find("type");
  return it == object.end() ? nullptr : &*it;
}

}  // namespace qv::py
